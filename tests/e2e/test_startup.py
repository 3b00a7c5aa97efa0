"""Start-up against the private engine and in the sandbox: who may run the
launcher, which container it picks (never a look-alike), whose IDs the command
runs under, and which report wins when several things are wrong."""

import os
import time
import unittest

from fixture import (DEFAULT_PASSWD, DOCKER_GID, NO_ENGINE, PYTHON, FakeEngine, engine_container,
                     run_launcher, running_engine, start_launcher)

PROBE_FAILED = "Unable to find Docker socket. Please start Docker to run this program"
REFUSED = "Only root, sudoers and docker group can run this program"


def fatal_message(test, r, log_file=True):
    """The message of the run's only line, a fatal one on both sinks; status 1.
    A caller who may not write /var/log gets the line on standard error only,
    followed by a plain-text note about the log file."""
    test.assertEqual(r.status, 1, r.stderr)
    lines = r.stderr_lines()
    if log_file:
        test.assertEqual(r.logs.get("vornex.log"), r.stderr)
    else:
        test.assertNotIn("vornex.log", r.logs)
        lines = [line for line in lines if isinstance(line, dict)]
    test.assertEqual(lines[0]["level"], "fatal")
    return lines[0].get("message")


class SelectionTest(unittest.TestCase):
    def test_runs_in_the_running_container(self):
        with engine_container() as c:
            r = run_launcher(env={"MV_CONTAINERNAME": c.short}, args=["id", "-u"])
        self.assertEqual((r.status, r.stdout, r.stderr), (0, b"0\n", b""))

    def test_missing_container_is_named_by_its_short_name(self):
        short = running_engine().unique_name().split("_", 1)[1]
        r = run_launcher(env={"MV_CONTAINERNAME": short}, args=["id", "-u"])
        self.assertEqual(fatal_message(self, r), f"Container {short} is not running")
        self.assertEqual(list(r.stderr_lines()[0]), ["level", "time", "message"])
        self.assertEqual(r.stdout, b"")

    def test_look_alike_name_is_never_selected(self):
        engine = running_engine()
        short = engine.unique_name().split("_", 1)[1]
        exact = f"mirevast_{short}"
        # The look-alike is created last, so the engine lists it first.
        with engine_container(name=exact + "app", run_args=["--hostname", "lookalike"]):
            r = run_launcher(env={"MV_CONTAINERNAME": short}, args=["hostname"])
            self.assertEqual(fatal_message(self, r), f"Container {short} is not running",
                             "absent")

            engine.docker("create", "--network", "none", "--name", exact, engine.image,
                          "sleep", "1000000")
            try:
                r = run_launcher(env={"MV_CONTAINERNAME": short}, args=["hostname"])
                self.assertEqual(fatal_message(self, r), f"Container {short} is not running",
                                 "stopped")
            finally:
                engine.docker("rm", "-f", exact, check=False)

        with engine_container(name=exact, run_args=["--hostname", "exact"]), \
                engine_container(name=exact + "app", run_args=["--hostname", "lookalike"]):
            r = run_launcher(env={"MV_CONTAINERNAME": short}, args=["hostname"])
            self.assertEqual((r.status, r.stdout, r.stderr), (0, b"exact\n", b""))

    def test_user_names_the_account_the_command_runs_as(self):
        passwd = DEFAULT_PASSWD + "carol:x:1234:5678:other primary group:/:/bin/sh\n"
        cases = [  # USER, caller, expected "uid:gid"
            ("carol", "root", "1234:5678"),
            ("alice", "root", "1000:1000"),
            ("root", "alice", "0:0"),   # the caller check still goes by the real user ID
        ]
        with engine_container() as c:
            for user, caller, ids in cases:
                with self.subTest(user=user, caller=caller):
                    r = run_launcher(env={"MV_CONTAINERNAME": c.short, "USER": user,
                                          "MV_LOG_LEVEL": "debug"},
                                     args=["sh", "-c", "echo $(id -u):$(id -g)"],
                                     user=caller, passwd=passwd)
                    self.assertEqual(r.status, 0, r.stderr)
                    self.assertEqual(r.stdout.decode(), ids + "\n")
                    config = [line["exec-config"] for line in r.stderr_lines()
                              if isinstance(line, dict) and "exec-config" in line]
                    self.assertEqual(config[0]["User"], ids)

    def test_debug_exec_config_without_arguments(self):
        with engine_container() as c:
            r = run_launcher(env={"MV_CONTAINERNAME": c.short, "MV_LOG_LEVEL": "debug",
                                  "MV_WORKDIR": "/tmp"},
                             stdin=b"pwd\n")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, b"/tmp\n")
        # Debian 12's engine speaks API 1.41 at most: the version agreed on,
        # after the launcher's own.
        launcher, version, first = r.log_lines()[:3]
        self.assertEqual((launcher["level"], launcher["message"]), ("debug", "vornex"))
        self.assertEqual((version["level"], version["api-version"]), ("debug", "1.41"))
        self.assertEqual(list(first), ["level", "exec-config", "time"])
        self.assertEqual(first["exec-config"]["Cmd"], ["/bin/bash"])
        self.assertIsNone(first["exec-config"]["Env"])
        self.assertEqual(first["exec-config"]["WorkingDir"], "/tmp")
        self.assertEqual(r.stderr_lines(), r.log_lines())


class InheritedStreamsTest(unittest.TestCase):
    # Sets O_NONBLOCK on the inherited standard input and output, then
    # becomes the launcher.
    NONBLOCKING = ("import os, sys\n"
                   "os.set_blocking(0, False)\n"
                   "os.set_blocking(1, False)\n"
                   "os.execv(sys.argv[1], sys.argv[1:])\n")

    def test_non_blocking_streams_lose_nothing(self):
        # Input that arrives late and output faster than the reader takes it:
        # a stream left non-blocking would end early on EAGAIN.
        with engine_container() as c, \
                start_launcher(binary=PYTHON, env={"MV_CONTAINERNAME": c.short},
                               args=["-c", self.NONBLOCKING, os.environ["VORNEX_BIN"], "sh", "-c",
                                     "head -c 3000000 /dev/zero; cat"]) as run:
            time.sleep(1)
            run.write(b"late input\n")
            run.close_stdin()
            r = run.wait()
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.stdout, b"\0" * 3000000 + b"late input\n")


class CallerTest(unittest.TestCase):
    def test_caller_outside_both_groups_is_refused_before_any_request(self):
        root_without_groups = DEFAULT_PASSWD.replace("root:x:0:0:", "root:x:0:5000:")
        cases = [  # caller, env additions, passwd
            ("bob", {}, None),
            ("bob", {"USER": "root"}, None),       # USER does not make bob root
            ("root", {}, root_without_groups),     # user ID 0 alone is not enough
        ]
        for user, env, passwd in cases:
            with self.subTest(user=user, env=env, passwd=bool(passwd)), FakeEngine() as fake:
                fake.happy_path()
                r = run_launcher(env=dict({"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url},
                                          **env), args=["true"], user=user, passwd=passwd)
                self.assertEqual(fatal_message(self, r, log_file=user == "root"), REFUSED)
                self.assertEqual(fake.requests, [])

    def test_docker_member_in_the_group_file_only_is_let_through(self):
        # alice's process carries no docker group; the group file is what counts.
        for groups in ("clear", "init"):
            with self.subTest(groups=groups), FakeEngine() as fake:
                fake.happy_path(exit_code=5)
                r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url},
                                 args=["true"], user="alice", groups=groups)
                self.assertEqual(r.status, 5, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(fake.requests[0].path, "/_ping")
                self.assertEqual(fake.requests[3].json()["User"], "1000:1000")

    def test_socket_still_refuses_a_process_without_the_docker_group(self):
        # The caller check lets alice through on the group file, but a socket
        # open to the docker group only is the kernel's decision: the probe
        # fails with the permission text until the process carries the group
        # (a fresh login).
        for groups, refused in (("clear", True), ("init", False)):
            with self.subTest(groups=groups), FakeEngine(socket_mode=0o660) as fake:
                fake.happy_path()
                os.chown(fake.socket_path, 0, DOCKER_GID)
                r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url},
                                 args=["true"], user="alice", groups=groups)
                if not refused:
                    self.assertEqual((r.status, r.stderr), (0, b""))
                    continue
                # Not "start Docker": the engine runs; the group is not in
                # effect yet, and the message says how to get it.
                self.assertEqual(fatal_message(self, r, log_file=False),
                                 "The engine's socket refuses you. Membership of the docker "
                                 "group takes effect at the next login: log in again, or run "
                                 "`newgrp docker` in this shell")
                self.assertEqual(fake.requests, [])
                error = [line for line in r.stderr_lines() if isinstance(line, dict)][0]["error"]
                self.assertTrue(error.startswith(
                    "Got permission denied while trying to connect to the Docker daemon socket "
                    f"at {fake.url}: "), error)


class ReportOrderTest(unittest.TestCase):
    def test_engine_down_wins_over_missing_name(self):
        for name in (None, ""):
            with self.subTest(name=name):
                r = run_launcher(env={"MV_CONTAINERNAME": name, "DOCKER_HOST": NO_ENGINE})
                self.assertEqual(fatal_message(self, r), PROBE_FAILED)
                self.assertIn("Cannot connect to the Docker daemon", r.stderr_lines()[0]["error"])

    def test_missing_name_with_engine_up(self):
        for name in (None, ""):
            with self.subTest(name=name), FakeEngine() as fake:
                fake.happy_path()
                r = run_launcher(env={"MV_CONTAINERNAME": name, "DOCKER_HOST": fake.url,
                                      "MV_LOG_LEVEL": "debug"})
                # Only the launcher's version and the one agreed on at the
                # probe come before the report.
                launcher, version = r.stderr_lines()[:2]
                self.assertEqual(list(launcher), ["level", "version", "time", "message"])
                self.assertEqual(list(version), ["level", "api-version", "time"])
                r.stderr = r.stderr.split(b"\n", 2)[2]
                r.logs["vornex.log"] = r.logs["vornex.log"].split(b"\n", 2)[2]
                self.assertEqual(fatal_message(self, r), "Container name is required")
                self.assertEqual([q.path for q in fake.requests], ["/_ping"])


if __name__ == "__main__":
    unittest.main()
