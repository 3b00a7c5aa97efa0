"""What start-up sends to the engine, seen from a scripted engine: exactly the
probe and the filtered listing before the exec requests, on the chosen API
version, with the container name escaped on its way out and in the log, and
no listing for a name that no container can have."""

import json
import os
import re
import time
import unittest

from fixture import PYTHON, FakeEngine, run_launcher, start_launcher

EXEC_CONFIG = re.compile(rb'^\{"level":"debug","exec-config":(\{.*\}),"time":"[^"]*"\}$', re.M)


class RequestSequenceTest(unittest.TestCase):
    def test_start_up_requests_in_order(self):
        with FakeEngine() as fake:
            fake.happy_path(container_id="c" * 64, exec_id="e" * 64)
            # Proxies that lead nowhere: none applies to a Unix socket.
            r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url,
                                  "MV_LOG_LEVEL": "debug", "HTTP_PROXY": "http://127.0.0.1:9",
                                  "HTTPS_PROXY": "http://127.0.0.1:9",
                                  "ALL_PROXY": "socks5://127.0.0.1:9"},
                             args=["echo", "<a&b>", ""])
        self.assertEqual(r.status, 0, r.stderr)
        reqs = fake.requests
        self.assertEqual([(q.method, q.path) for q in reqs[:5]], [
            ("GET", "/_ping"),
            ("GET", "/v1.41/containers/json"),
            ("GET", "/v1.41/containers/" + "c" * 64 + "/json"),
            ("POST", "/v1.41/containers/" + "c" * 64 + "/exec"),
            ("POST", "/v1.41/exec/" + "e" * 64 + "/start"),
        ])
        # Without a TTY nothing is resized; only the final exec inspection follows.
        self.assertTrue(reqs[5:] and all((q.method, q.path) == ("GET", "/v1.41/exec/" + "e" * 64
                                                                 + "/json") for q in reqs[5:]),
                        reqs)
        self.assertEqual(reqs[0].target, "/_ping")
        listing = reqs[1]
        self.assertEqual(set(listing.query), {"filters", "limit"})
        self.assertEqual(listing.query["limit"], ["0"])
        self.assertEqual(json.loads(listing.query["filters"][0]), {"name": {"mirevast_web": True}})
        self.assertEqual({q.headers.get("host") for q in reqs}, {"docker"})

        # The exec body is the very text of the logged exec-config member.
        logged = EXEC_CONFIG.search(r.stderr)
        self.assertIsNotNone(logged, r.stderr)
        self.assertEqual(reqs[3].body, logged.group(1) + b"\n")
        self.assertIn(rb'"Cmd":["echo","\u003ca\u0026b\u003e",""]', reqs[3].body)
        self.assertEqual(reqs[3].headers.get("content-type"), "application/json")

    def test_tty_follows_standard_output_only(self):
        # On a pty, with standard output redirected to a file or not.
        redirect = ("import os, sys\n"
                    "if sys.argv[1] == 'file':\n"
                    "    os.dup2(os.open('/dev/null', os.O_WRONLY), 1)\n"
                    "os.execv(sys.argv[2], sys.argv[2:])\n")
        for stdout, tty in (("file", False), ("pty", True)):
            with self.subTest(stdout=stdout), FakeEngine() as fake:
                fake.happy_path()
                with start_launcher(tty=(24, 80), binary=PYTHON,
                                    args=["-c", redirect, stdout, os.environ["VORNEX_BIN"], "true"],
                                    env={"MV_CONTAINERNAME": "web",
                                         "DOCKER_HOST": fake.url}) as run:
                    r = run.wait()
                self.assertEqual(r.status, 0, r.stdout)
                posts = [q for q in fake.requests if q.method == "POST"]
                self.assertEqual(posts[0].json()["Tty"], tty)
                start = next(q for q in posts if q.path.endswith("/start"))
                self.assertEqual(start.body, b'{"Detach":false,"Tty":%s}\n'
                                 % (b"true" if tty else b"false"))
                self.assertEqual(start.headers.get("content-type"), "application/json")
                # Only a TTY run resizes, with an empty text/plain POST.
                resizes = [q for q in posts if q.path.endswith("/resize")]
                self.assertEqual(bool(resizes), tty)
                for q in resizes:
                    self.assertEqual((q.body, q.headers.get("content-type")), (b"", "text/plain"))

    def test_api_version_from_the_environment(self):
        cases = [  # DOCKER_API_VERSION, path prefix, decoded filters
            ("v1.40", "/v1.40", {"name": {"mirevast_web": True}}),
            ("1.22", "/v1.22", {"name": {"mirevast_web": True}}),
            ("1.21", "/v1.21", {"name": ["mirevast_web"]}),
            ("v1.18", "/v1.18", {"name": ["mirevast_web"]}),
        ]
        for version, prefix, filters in cases:
            with self.subTest(version=version), FakeEngine() as fake:
                fake.happy_path()
                fake.route("GET", r"/v[\d.]+/containers/json", body=[])
                r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url,
                                      "DOCKER_API_VERSION": version})
                self.assertEqual(r.stderr_lines()[0]["message"], "Container web is not running")
                reqs = fake.requests
                self.assertEqual([q.path for q in reqs],
                                 ["/_ping", prefix + "/containers/json"])
                self.assertEqual(json.loads(reqs[1].query["filters"][0]), filters)

    def test_version_agreed_with_the_engine(self):
        # Unset DOCKER_API_VERSION: the engine's highest version, but never
        # above the newest one tested (1.51); every request after the ping uses it.
        for engine, used in (("1.43", "1.43"), ("1.45", "1.45"), ("1.51", "1.51"),
                             ("1.52", "1.51"), ("1.40", "1.40")):
            with self.subTest(engine=engine), FakeEngine() as fake:
                fake.happy_path()
                fake.route("GET", r"/_ping", body="OK", headers={"Api-Version": engine})
                r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url,
                                      "MV_LOG_LEVEL": "debug"}, args=["true"])
                self.assertEqual(r.status, 0, r.stderr)
                paths = [q.path for q in fake.requests]
                self.assertEqual(paths[0], "/_ping")
                self.assertTrue(all(p.startswith(f"/v{used}/") for p in paths[1:]), paths)
                versions = [line["api-version"] for line in r.stderr_lines()
                            if "api-version" in line]
                self.assertEqual(versions, [used])

    def test_exec_config_is_logged_before_the_listing(self):
        # The listing answer waits until the debug line has reached standard
        # error; were the line written only after the listing, it never would.
        seen = {}
        holder = {}

        def listing(request):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                run = holder.get("run")
                if run is not None and b'"exec-config"' in run.output("stderr"):
                    seen["before"] = True
                    break
                time.sleep(0.01)
            return dict(body=[])

        with FakeEngine() as fake:
            fake.happy_path()
            fake.route("GET", r"/v1\.41/containers/json", handler=listing)
            with start_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url,
                                     "MV_LOG_LEVEL": "debug"}, stdin=b"") as run:
                holder["run"] = run
                r = run.wait()
        self.assertTrue(seen.get("before"), r.stderr)
        lines = r.stderr_lines()
        self.assertEqual([line["level"] for line in lines], ["debug", "debug", "debug", "fatal"])
        # First of all, which launcher this is: the project's version.
        self.assertEqual(list(lines[0]), ["level", "version", "time", "message"])
        self.assertEqual((lines[0]["version"], lines[0]["message"]),
                         (os.environ["VORNEX_VERSION"], "vornex"))
        self.assertEqual(list(lines[1]), ["level", "api-version", "time"])
        self.assertEqual(lines[1]["api-version"], "1.41")
        self.assertEqual(list(lines[2]), ["level", "exec-config", "time"])
        self.assertEqual(lines[2]["exec-config"], {
            "User": "0:0", "Privileged": False, "Tty": False, "AttachStdin": True,
            "AttachStderr": True, "AttachStdout": True, "Detach": False, "DetachKeys": "",
            "Env": None, "WorkingDir": "/", "Cmd": ["/bin/bash"]})
        self.assertEqual(r.log_lines(), lines)

    def test_only_exactly_debug_turns_the_debug_line_on(self):
        for level in ("", "DEBUG", "debug ", "info", "warn"):
            with self.subTest(level=level), FakeEngine() as fake:
                fake.happy_path()
                r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url,
                                      "MV_LOG_LEVEL": level}, args=["true"])
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.assertNotIn("vornex.log", r.logs)


class ContainerNameTest(unittest.TestCase):
    def test_names_reach_the_engine_only_when_a_container_can_have_them(self):
        # A name is letters, digits, "_", "." and "-"; any other name is not
        # running without asking the engine (whose name filter matches a
        # linked container's alias "/mirevast_web/db" too).  The message shows
        # it escaped, in a single line.
        cases = [  # MV_CONTAINERNAME (\udcff: the byte 0xff), message text, names listed
            ('we"b\\', 'we"b\\', None),
            ("a\x01b\tc\x7f", "a\x01b\tc\x7f", None),
            ("x\udcffy", "x\ufffdy", None),
            ("^web$|.*[x]+(y)?", "^web$|.*[x]+(y)?", None),
            ("<&> %2F/..?#", "<&> %2F/..?#", None),
            ("web/db", "web/db", ["/db", "/mirevast_web/db"]),
            # Allowed, but not the exact name of what the engine lists.
            ("w.b", "w.b", ["/mirevast_web"]),
            ("Web-2_x", "Web-2_x", ["/mirevast_web"]),
        ]
        for name, shown, listed in cases:
            with self.subTest(name=name), FakeEngine() as fake:
                fake.happy_path()
                # An engine that matches loosely: its answer must still not be used.
                fake.route("GET", r"/v1\.41/containers/json", body=[
                    {"Id": "d" * 64, "Names": listed or ["/mirevast_web"], "State": "running"}])
                r = run_launcher(env={"MV_CONTAINERNAME": name, "DOCKER_HOST": fake.url})
                self.assertEqual(r.status, 1, r.stderr)
                self.assertEqual(r.logs.get("vornex.log"), r.stderr)
                raw = r.stderr.rstrip(b"\n")
                self.assertNotIn(b"\n", raw)
                self.assertTrue(all(b >= 0x20 and b != 0x7f for b in raw), raw)
                self.assertNotIn(b"\xff", raw)
                line = json.loads(raw)
                self.assertEqual((line["level"], line["message"]),
                                 ("fatal", f"Container {shown} is not running"))
                reqs = fake.requests
                allowed = name in ("w.b", "Web-2_x")
                self.assertEqual([q.path for q in reqs],
                                 ["/_ping"] + (["/v1.41/containers/json"] if allowed else []))
                if allowed:
                    listing = reqs[1]
                    self.assertEqual(set(listing.query), {"filters", "limit"})
                    self.assertEqual(json.loads(listing.query["filters"][0]),
                                     {"name": {"mirevast_" + name: True}})
        # The refusal comes where the listing would: after the launcher's
        # version, the probe's and the exec configuration's reports.
        with FakeEngine() as fake:
            fake.happy_path()
            r = run_launcher(env={"MV_CONTAINERNAME": "web/db", "DOCKER_HOST": fake.url,
                                  "MV_LOG_LEVEL": "debug"})
        lines = r.stderr_lines()
        self.assertEqual([line["level"] for line in lines], ["debug", "debug", "debug", "fatal"])
        self.assertEqual([list(line)[1] for line in lines[:3]],
                         ["version", "api-version", "exec-config"])
        self.assertEqual(lines[3]["message"], "Container web/db is not running")


if __name__ == "__main__":
    unittest.main()
