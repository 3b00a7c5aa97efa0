"""The core of a run, against every engine the tests bring up: Debian 12's
dockerd (20.10, API 1.41), Debian 13's (26.1, API 1.45) as it comes and made
to refuse clients below API 1.44, Debian unstable's (28.5, API 1.51) as it
comes and made to refuse clients below API 1.46, and podman's
Docker-compatible service (4.3, API 1.41).  One set of cases, one test class
per engine: the exit code, standard output and error apart, 10 MB through
`cat`, an empty input, the first size `stty size` finds, a resize during the
run, the detach keys, USR1 and TERM passed on, exact input from a file with
output on a terminal, the report when the container is not running, the
version spoken, and on a refusing engine the refusal of a version below its
minimum.

The launcher runs with no API version set: it must find one the engine takes,
and since every engine here is one it was tested against, that is the
engine's own highest.  VORNEX_E2E_ENGINES names each engine's state directory
(kind=DIR,...; CTest sets it); an engine it does not name is skipped."""

import contextlib
import hashlib
import os
import re
import signal
import tempfile
import time
import unittest
import uuid

from engine import KINDS, MIN_API_VERSIONS, Engine
from fixture import CuttableRelay, run_launcher, start_launcher, trap_loop, wait_until

SIZE = (24, 80)
SIZE_LINE = re.compile(rb"^(\d+) (\d+)\r?$", re.MULTILINE)
NOT_RUNNING = "Container {} is not running"


def configured_engines():
    engines = {}
    for item in filter(None, os.environ.get("VORNEX_E2E_ENGINES", "").split(",")):
        kind, _, state = item.partition("=")
        engines[kind] = state
    return engines


def sizes_in(output):
    return [(int(r), int(c)) for r, c in SIZE_LINE.findall(output)]


def api_at_least(version, wanted):
    return tuple(int(p) for p in version.split(".")) >= wanted


def version_before(version):
    major, minor = (int(p) for p in version.split("."))
    return f"{major}.{minor - 1}"


class CoreCases:
    """Mixed into one unittest.TestCase per engine kind (below)."""

    kind = None

    @classmethod
    def setUpClass(cls):
        state = configured_engines().get(cls.kind)
        if state is None:
            raise unittest.SkipTest(f"no {cls.kind} engine named in VORNEX_E2E_ENGINES")
        cls.engine = Engine.running(state)
        cls._container = cls.engine.container()
        cls.c = cls._container.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls._container.__exit__(None, None, None)

    def env(self, **extra):
        return {"MV_CONTAINERNAME": self.c.short, "DOCKER_HOST": self.engine.docker_host, **extra}

    def run_in(self, args, env=None, **kwargs):
        return run_launcher(env=self.env(**(env or {})), args=args, **kwargs)

    def start(self, args, env=None, **kwargs):
        return start_launcher(env=self.env(**(env or {})), args=args, **kwargs)

    def in_container(self, script):
        return self.engine.docker("exec", self.c.name, "sh", "-c", script).stdout

    @contextlib.contextmanager
    def trapping(self, trap, condition=":", end=""):
        """A run of trap_loop(trap, condition, end), yielded once the trap is
        in place."""
        with self.start(["sh", "-c", trap_loop(trap, condition, end)], stdin=None) as run:
            run.read_until(b"ready")
            yield run

    def test_exit_code_with_and_without_tty(self):
        for code in (0, 3, 255):
            for tty in (None, SIZE):
                with self.subTest(code=code, tty=tty):
                    r = self.run_in(["sh", "-c", f"echo before-exit; exit {code}"], tty=tty)
                    self.assertEqual(r.status, code, r.stdout + r.stderr)
                    self.assertIn(b"before-exit", r.stdout)

    def test_stdout_and_stderr_stay_apart(self):
        script = "echo out1; echo err1 >&2; printf out2; printf 'err2\\0\\n' >&2; exit 4"
        r = self.run_in(["sh", "-c", script])
        self.assertEqual((r.status, r.stdout, r.stderr), (4, b"out1\nout2", b"err1\nerr2\0\n"))
        self.assertEqual(r.logs, {})

    def test_10_mb_through_cat_byte_for_byte(self):
        data = os.urandom(10 << 20)
        r = self.run_in(["cat"], stdin=data, timeout_s=120)
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(len(r.stdout), len(data))
        self.assertEqual(hashlib.sha256(r.stdout).digest(), hashlib.sha256(data).digest())

    def test_empty_input(self):
        r = self.run_in(["sh", "-c", "wc -c; echo after-eof >&2"], stdin=b"")
        self.assertEqual((r.status, r.stdout.strip(), r.stderr), (0, b"0", b"after-eof\n"))

    def test_first_size_of_stty_size_as_the_command(self):
        # The command asks at once, before any resize could have reached the
        # engine; from API 1.42 on the size goes with the exec's creation.
        # Every run has a window of its own size, so an earlier run's size or
        # the engine's default cannot pass for it.
        right = 0
        for i in range(20):
            rows, cols = 21 + i, 67 + 3 * i
            with self.subTest(size=(rows, cols)):
                r = self.run_in(["stty", "size"], tty=(rows, cols))
                self.assertEqual(r.status, 0, r.stdout)
                seen = sizes_in(r.stdout)
                # Never a size that is not the window's.
                self.assertIn(seen, ([(rows, cols)], [], [(0, 0)]), r.stdout)
                right += seen == [(rows, cols)]
        if api_at_least(self.engine.api_version, (1, 42)):
            self.assertEqual(right, 20, f"the first size was right in {right} of 20 runs")
        else:
            # API 1.41 cannot give the size at the start (see the README);
            # the count is shown, not judged.
            print(f"\n{self.kind} (API {self.engine.api_version}): first size right in "
                  f"{right} of 20 runs", flush=True)

    def test_resize_during_the_run(self):
        script = 'trap "stty size" WINCH; echo ready; while :; do sleep 0.05; done'
        with self.start(["sh", "-c", script], tty=SIZE) as run:
            run.read_until(b"ready")
            # A change before the launcher's first resize is done may be lost
            # by design; one of a few in a row must arrive.
            deadline = time.monotonic() + 10
            for n in range(100):
                rows, cols = 50 + n, 132 + n
                run.resize(rows, cols)
                try:
                    run.read_until(f"{rows} {cols}".encode(), timeout_s=0.5)
                    break
                except AssertionError:
                    if time.monotonic() > deadline:
                        raise
            # Once followed, every later change arrives, smaller ones too.
            for rows, cols in ((20, 60), (45, 200)):
                run.resize(rows, cols)
                run.read_until(f"{rows} {cols}".encode())
            run.signal(signal.SIGTERM)
            self.assertEqual(run.wait().status, 1)

    def test_detach_keys_end_the_launcher_not_the_command(self):
        tag = uuid.uuid4().hex[:8]
        typed = f"/tmp/typed-{tag}"
        with self.start(["sh", "-c", f"stty raw -echo; echo ready; exec cat > {typed}"],
                        tty=SIZE) as run:
            run.read_until(b"ready")
            run.write(b"ab\x10\x11cd")
            r = run.wait()
        self.assertEqual(r.status, 1, r.stdout)
        lines = [{k: v for k, v in line.items() if k != "time"} for line in r.log_lines()]
        self.assertEqual(lines, [{"level": "fatal", "error": "read escape sequence",
                                  "message": "Error hijack output"}])
        # Left running on purpose, also well after the launcher has gone.
        time.sleep(2)
        self.assertIn(b"cat\n", self.in_container("ps -o args"))
        wait_until(lambda: self.in_container(f"cat {typed}") == b"ab", what="the typed bytes")
        self.in_container(f"pkill -f {typed}; true")

    def alive_after_2_s(self, pid_file):
        """Whether the process whose id the command wrote to pid_file still
        runs in the container 2 s after the launcher ended."""
        time.sleep(2)
        return self.in_container(f"kill -0 $(cat {pid_file}) 2>/dev/null && echo alive; "
                                 f"rm -f {pid_file}") == b"alive\n"

    def test_nothing_left_running_when_the_output_breaks(self):
        # `vornex yes | head -1`: the launcher's output is a pipe nobody reads
        # any more.  It reports that, and the command gets the SIGPIPE its own
        # write into such a pipe would give it.
        pid_file = f"/tmp/yes-{uuid.uuid4().hex[:8]}"
        script = (f'"$0" sh -c "echo \\$\\$ > {pid_file}; exec yes" | head -1; '
                  'echo "status=${PIPESTATUS[0]}"')
        r = run_launcher(env=self.env(), binary="/bin/bash",
                         args=["-c", script, os.environ["VORNEX_BIN"]], timeout_s=20)
        self.assertEqual(r.stdout, b"y\nstatus=1\n", r.stderr)
        fatal = [line for line in r.stderr_lines() if line["level"] == "fatal"]
        self.assertEqual([(line["message"], line["error"]) for line in fatal],
                         [("Error hijack output", "write /dev/stdout: broken pipe")])
        self.assertFalse(self.alive_after_2_s(pid_file))

    def test_nothing_left_running_after_term_during_an_interactive_shell(self):
        # An interactive shell ignores TERM; at a terminal that goes away it
        # gets a hang-up, and so it does here.
        pid_file = f"/tmp/shell-{uuid.uuid4().hex[:8]}"
        with self.start(["sh", "-i"], tty=SIZE, stdin=None) as run:
            run.write(f"echo $$ > {pid_file}; echo re''ady\r".encode())
            run.read_until(b"ready")
            run.signal(signal.SIGTERM)
            r = run.wait()
        self.assertEqual(r.status, 1, r.stdout)
        self.assertFalse(self.alive_after_2_s(pid_file))

    def test_nothing_left_running_after_the_engine_connection_is_cut(self):
        pid_file = f"/tmp/cut-{uuid.uuid4().hex[:8]}"
        with CuttableRelay(self.engine.socket) as relay:
            with self.start(["sh", "-c", f"echo $$ > {pid_file}; echo ready; exec sleep 300"],
                            env={"DOCKER_HOST": relay.url}, tty=SIZE) as run:
                run.read_until(b"ready")
                self.assertEqual(relay.cut(), 1)
                r = run.wait()
        self.assertEqual(r.status, 1, r.stdout)
        warnings = [line["message"] for line in r.log_lines() if line["level"] == "warn"]
        self.assertIn("The stream ended while the command still runs", warnings)
        self.assertFalse(self.alive_after_2_s(pid_file))

    def test_usr1_is_passed_on_and_the_run_goes_on(self):
        tag = uuid.uuid4().hex[:8]
        with self.trapping('trap "echo usr1" USR1', f"[ ! -e /tmp/stop-{tag} ]", "; exit 7") as run:
            for n in (1, 2):
                run.signal(signal.SIGUSR1)
                # The relay asks the engine for the process first; the suite's
                # shared engine can be slow to answer under a sanitizer's load.
                wait_until(lambda: run.output().count(b"usr1") == n, timeout_s=30,
                           what=f"USR1 number {n}")
            self.in_container(f"touch /tmp/stop-{tag}")
            r = run.wait()
        self.assertEqual((r.status, r.stdout, r.stderr), (7, b"ready\nusr1\nusr1\n", b""))

    def test_term_is_passed_on_and_the_launcher_exits_1(self):
        tag = uuid.uuid4().hex[:8]
        with self.trapping(f'trap "echo term > /tmp/got-{tag}; exit 0" TERM') as run:
            run.signal(signal.SIGTERM)
            r = run.wait()
        # The whole job gets the signal: the shell may say its child was
        # terminated, but the launcher says nothing.
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual([line for line in r.stderr_lines() if isinstance(line, dict)], [])
        wait_until(lambda: self.in_container(f"cat /tmp/got-{tag} 2>/dev/null; true") == b"term\n",
                   what="the trap's note")

    def test_input_from_a_file_on_a_terminal_arrives_exact(self):
        # Output on a terminal, input a file: no TTY, so no line discipline
        # cuts the long line, turns CR into LF, or acts on the control bytes
        # (0x03 would kill the command, 0x10 0x11 detach).
        data = (b"a" * 10000 + b"\n" + b"cr\rlf\n" + bytes([3, 4, 0x1a, 0x10, 0x11, 0x7f, 0])
                + b"tail without newline")
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            r = self.run_in(["sh", "-c", "test -t 0 || echo no-tty; sha256sum; exit 5"], tty=SIZE,
                            stdin_file=f.name, timeout_s=20)
        self.assertEqual(r.status, 5, r.stdout)
        self.assertIn(b"no-tty", r.stdout)
        self.assertIn(hashlib.sha256(data).hexdigest().encode(), r.stdout)

    def test_report_when_the_container_is_not_running(self):
        short = self.engine.unique_name().split("_", 1)[1]
        name = f"mirevast_{short}"
        r = self.run_in(["true"], env={"MV_CONTAINERNAME": short})
        self.assertEqual((r.status, r.stdout), (1, b""), "absent")
        self.assertEqual([(line["level"], line["message"]) for line in r.stderr_lines()],
                         [("fatal", NOT_RUNNING.format(short))], "absent")
        self.engine.docker("create", "--network", "none", "--name", name, self.engine.image,
                           "sleep", "1000000")
        try:
            r = self.run_in(["true"], env={"MV_CONTAINERNAME": short})
        finally:
            self.engine.docker("rm", "-f", name, check=False)
        self.assertEqual((r.status, r.stdout), (1, b""), "created, not started")
        self.assertEqual([(line["level"], line["message"]) for line in r.stderr_lines()],
                         [("fatal", NOT_RUNNING.format(short))], "created, not started")


    def test_the_engine_s_own_version_is_spoken(self):
        # Every engine here is one the launcher was tested against, so it
        # speaks each at the engine's highest version, the newest included.
        r = self.run_in(["true"], env={"MV_LOG_LEVEL": "debug"})
        self.assertEqual(r.status, 0, r.stderr)
        spoken = [line["api-version"] for line in r.stderr_lines() if "api-version" in line]
        self.assertEqual(spoken, [self.engine.api_version])

    def test_a_version_below_the_engine_s_minimum_ends_with_its_words(self):
        minimum = MIN_API_VERSIONS.get(self.kind)
        if minimum is None:
            self.skipTest("this engine takes every version the launcher speaks")
        self.assertEqual(self.engine.min_api_version, minimum)
        tag = uuid.uuid4().hex[:8]
        given = version_before(minimum)
        r = self.run_in(["sh", "-c", f"touch /tmp/ran-{tag}"], env={"DOCKER_API_VERSION": given})
        self.assertEqual((r.status, r.stdout), (1, b""))
        self.assertEqual([(line["level"], line["error"]) for line in r.stderr_lines()],
                         [("fatal", f"Error response from daemon: client version {given} is too "
                                    f"old. Minimum supported API version is {minimum}, please "
                                    "upgrade your client to a newer version")])
        self.assertEqual(self.in_container(f"ls /tmp/ran-{tag} 2>/dev/null; true"), b"")


for _kind in KINDS:
    _name = "Core_" + _kind.replace("-", "_")
    globals()[_name] = type(_name, (CoreCases, unittest.TestCase), {"kind": _kind})
del _kind, _name

if __name__ == "__main__":
    unittest.main()
