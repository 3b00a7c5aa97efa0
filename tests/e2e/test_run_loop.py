"""The run's event loop under conditions a plain start never meets: signals
blocked or limits set by whoever started the launcher (a blocked mask, a file
size limit, a pids limit), SIGALRM, an output nobody reads, the command's
last words after a termination signal, a TTY run's foreground group and its
start in the background, and an engine that never answers the exec start.

The start conditions come from a small exec wrapper given to the fixture as
the binary: it sets them up and then execs the launcher under the same PID,
so run.pid is the launcher's."""

import fcntl
import os
import random
import shutil
import signal
import tempfile
import termios
import threading
import time
import unittest
import uuid

from fixture import (ContainerTestCase, FakeEngine, fresh_pty_attributes,
                     parse_lines, run_against, run_launcher, running_engine, start_launcher,
                     wait_until)
from test_tty import is_raw

SIZE = (24, 80)
WRAPPER_SOURCE = r'''#!/usr/bin/python3 -I
import os, signal, resource, sys
cfg = CONFIG
# Python ignores these at its start; the launcher must find them as its
# caller left them, and ignored dispositions survive exec.
for sig in (signal.SIGPIPE, signal.SIGXFSZ):
    signal.signal(sig, signal.SIG_DFL)
if cfg["cgroup"]:
    with open(os.path.join(cfg["cgroup"], "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))
if cfg["fsize"] is not None:
    resource.setrlimit(resource.RLIMIT_FSIZE, (cfg["fsize"], cfg["fsize"]))
for fd, path in ((1, cfg["stdout"]), (2, cfg["stderr"])):
    if path:
        opened = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(opened, fd)
        os.close(opened)
signal.pthread_sigmask(signal.SIG_BLOCK, [getattr(signal, n) for n in cfg["block"]])
os.execv(cfg["binary"], [cfg["binary"], *sys.argv[1:]])
'''


def pids_hierarchy():
    """Where a cgroup with a pids limit can be made: cgroup v2 with the pids
    controller, else a v1 pids hierarchy (same file names); None without."""
    try:
        with open("/sys/fs/cgroup/cgroup.controllers") as f:
            if "pids" in f.read().split():
                with open("/sys/fs/cgroup/cgroup.subtree_control") as f:
                    if "pids" in f.read().split():
                        return "/sys/fs/cgroup"
    except OSError:
        pass
    if os.path.exists("/sys/fs/cgroup/pids/cgroup.procs") and os.access("/sys/fs/cgroup/pids",
                                                                           os.W_OK):
        return "/sys/fs/cgroup/pids"
    return None


class RunLoopTest(ContainerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = running_engine()
        super().setUpClass()

    def env(self, **more):
        return {"MV_CONTAINERNAME": self.c.short, **more}

    def scratch(self):
        folder = tempfile.mkdtemp(prefix="vornex-loop-")
        os.chmod(folder, 0o755)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    def wrapper(self, block=(), fsize=None, cgroup=None, stdout=None, stderr=None):
        """An executable that sets up the given start conditions and execs
        the launcher: signals (names) blocked, RLIMIT_FSIZE, a cgroup joined,
        standard output/error opened from a path."""
        cfg = {"binary": os.environ["VORNEX_BIN"], "block": list(block), "fsize": fsize,
               "cgroup": cgroup, "stdout": stdout, "stderr": stderr}
        path = os.path.join(self.scratch(), "wrapped-vornex")
        with open(path, "w") as f:
            f.write(WRAPPER_SOURCE.replace("CONFIG", repr(cfg)))
        os.chmod(path, 0o755)
        return path

    def in_container(self, script):
        return self.engine.docker("exec", self.c.name, "sh", "-c", script).stdout

    def running(self, marker):
        """Command lines of the container's live processes that contain
        marker (a zombie's is empty)."""
        out = self.in_container('for f in /proc/[0-9]*/cmdline; do tr "\\0" " " < "$f"; echo; '
                                'done 2>/dev/null')
        return [line for line in out.decode(errors="replace").splitlines() if marker in line]

    def assert_gone(self, marker, since, within_s):
        deadline = since + within_s
        while (left := self.running(marker)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(left, [], f"still running {within_s} s after the end")

    def kill_in_container(self, marker):
        self.in_container(f'for f in /proc/[0-9]*/cmdline; do tr "\\0" " " < "$f" | '
                          f'grep -q "{marker[:4]}""{marker[4:]}" && kill -9 '
                          '$(basename $(dirname $f)); done 2>/dev/null; true')

    def left_running(self, r):
        return [line for line in parse_lines(r.logs.get("vornex.log", b""))
                if isinstance(line, dict)
                and line.get("message", "").startswith("The command is left running")]

    def marker(self):
        return f"mv{uuid.uuid4().hex[:10]}"

    # -- start conditions ------------------------------------------------
    def test_signals_blocked_at_start_are_taken_and_passed_on(self):
        mark = self.marker()
        script = f'trap "echo usr1" USR1; echo ready; while :; do sleep 0.1; done; : {mark}'
        binary = self.wrapper(block=("SIGTERM", "SIGHUP", "SIGINT", "SIGUSR1"))
        with start_launcher(env=self.env(), binary=binary, args=["sh", "-c", script],
                            stdin=None) as run:
            run.read_until(b"ready")
            time.sleep(0.3)
            run.signal(signal.SIGUSR1)
            run.read_until(b"usr1", timeout_s=5)
            sent = time.monotonic()
            run.signal(signal.SIGTERM)
            r = run.wait()
        self.assertLess(time.monotonic() - sent, 2.0 + 8.0, "ended, not hung")
        self.assertEqual((r.status, r.stdout), (1, b"ready\nusr1\n"), r.stderr)
        self.assert_gone(mark, sent, 3.0)

    def test_a_file_size_limit_on_the_output_is_an_error_and_hangs_the_command_up(self):
        mark = self.marker()
        out = os.path.join(self.scratch(), "out")
        binary = self.wrapper(fsize=8 * 1024, stdout=out)
        r = run_launcher(env=self.env(), binary=binary, args=["yes", mark], timeout_s=20)
        ended = time.monotonic()
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual(os.path.getsize(out), 8 * 1024)
        fatal = [line for line in r.stderr_lines()
                 if isinstance(line, dict) and line.get("level") == "fatal"]
        self.assertEqual([line["message"] for line in fatal], ["Error hijack output"], r.stderr)
        self.assertIn("file too large", fatal[0].get("error", "").lower(), r.stderr)
        self.assert_gone(mark, ended, 3.0)

    def test_a_pids_limit_that_stops_the_threads_is_fatal_before_the_command_starts(self):
        hierarchy = pids_hierarchy()
        if hierarchy is None:
            self.skipTest("no writable cgroup hierarchy with the pids controller")
        # The launcher starts as one task; its helper threads need three
        # more at once (with 4 it mostly runs, with 5 always): a limit of 1
        # to 3 leaves one of them, or more, unstarted.
        for limit in (1, 2, 3):
            with self.subTest(pids_max=limit):
                group = os.path.join(hierarchy, f"vornex-e2e-{uuid.uuid4().hex[:8]}")
                os.mkdir(group)
                self.addCleanup(os.rmdir, group)
                with open(os.path.join(group, "pids.max"), "w") as f:
                    f.write(str(limit))
                flag = f"/tmp/started-{self.marker()}"
                r = run_launcher(env=self.env(), binary=self.wrapper(cgroup=group),
                                 args=["sh", "-c", f"touch {flag}"], timeout_s=20)
                self.assertEqual(r.status, 1, r.stderr)
                self.assertNotIn(b"what():", r.stderr)
                levels = [line.get("level") for line in r.stderr_lines() if isinstance(line, dict)]
                self.assertIn("fatal", levels, r.stderr)
                self.assertEqual(self.in_container(f"[ -e {flag} ] && echo started; true"), b"",
                                 "the command was started")

    # -- signals ---------------------------------------------------------
    def test_sigalrm_ends_a_tty_run_like_term(self):
        before = fresh_pty_attributes()
        sleep = f"sleep {random.randint(100000, 999999)}"
        with start_launcher(env=self.env(), args=["sh", "-c", f"echo ready; exec {sleep}"],
                            tty=SIZE) as run:
            run.read_until(b"ready")
            wait_until(lambda: is_raw(run.tty_attributes()), what="raw mode")
            time.sleep(0.3)
            sent = time.monotonic()
            run.signal(signal.SIGALRM)
            r = run.wait()
        self.assertEqual(r.status, 1, r.stdout)
        self.assertEqual(r.tty_attributes, before)
        self.assert_gone(sleep, sent, 2.0)

    def test_int_on_a_tty_reaches_the_commands_foreground_group(self):
        sleep = f"sleep {random.randint(100000, 999999)}"
        with start_launcher(env=self.env(), args=["sh", "-c", f"echo ready; {sleep}; :"],
                            tty=SIZE) as run:
            run.read_until(b"ready")
            wait_until(lambda: len(self.running(sleep)) == 2, what="sh and its sleep")
            time.sleep(0.3)
            sent = time.monotonic()
            run.signal(signal.SIGINT)
            r = run.wait()
        self.assertEqual(r.status, 1, r.stdout)
        self.assert_gone(sleep, sent, 2.0)
        self.assertEqual(self.left_running(r), [])

    def test_the_output_after_a_termination_signal_is_shown(self):
        script = 'trap "echo cleanup-done; exit 3" TERM; echo started; sleep 100 & wait'
        for attempt in range(6):
            with self.subTest(attempt=attempt), \
                    start_launcher(env=self.env(), args=["sh", "-c", script], stdin=None) as run:
                run.read_until(b"started")
                time.sleep(0.2)
                run.signal(signal.SIGTERM)
                r = run.wait()
                self.assertEqual((r.status, r.stdout), (1, b"started\ncleanup-done\n"), r.stderr)

    def test_a_stalled_reader_does_not_hold_the_end(self):
        # The command stays (it ignores TERM and the hang-up), so the end also
        # has a line to log into the stalled standard error.  A few runs: the
        # signal may meet the launcher at different points of its output.
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                mark = self.marker()
                fifo = os.path.join(self.scratch(), "out")
                os.mkfifo(fifo)
                reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # never read
                try:
                    sent, r = self.stall_and_end(reader, fifo, mark)
                finally:
                    os.close(reader)
                    self.kill_in_container(mark)
                # Ended, not hung: the end's bound is 2 s, and 8 s more cover
                # the sandbox's own end and a sanitizer's exit work on two
                # busy cores.  A reader that held the end would keep it to
                # the run's 20 s.
                self.assertLess(time.monotonic() - sent, 2.0 + 8.0)
                self.assertEqual(r.status, 1)

    def stall_and_end(self, reader, fifo, mark):
        """Runs a command that writes without end, its output into fifo,
        which is never read; sends TERM once the output is stalled.  Returns
        when the signal went, and the run's Result."""
        script = f'trap "" TERM PIPE; while :; do echo a; done; : {mark}'
        with start_launcher(env=self.env(), binary=self.wrapper(stdout=fifo, stderr=fifo),
                            args=["sh", "-c", script], stdin=None, timeout_s=20) as run:

            def queued():
                return int.from_bytes(fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4), "little")

            # Full: writes of odd sizes do not fill every page of a pipe, and
            # a sanitized launcher on busy cores fills the last ones late, so
            # the output counts as stalled once 0.3 s bring nothing more.
            wait_until(lambda: queued() > 32768, what="a full pipe")
            last = [queued()]

            def stalled():
                time.sleep(0.3)
                now = queued()
                same, last[0] = now == last[0], now
                return same

            wait_until(stalled, what="the output to stall")
            sent = time.monotonic()
            run.signal(signal.SIGTERM)
            return sent, run.wait()

    # -- background ------------------------------------------------------
    def test_a_tty_run_in_the_background_shows_nothing_until_the_foreground(self):
        script = 'echo ready; printf "\\033[6n"; read line; echo got:$line'
        with start_launcher(env=self.env(), args=["sh", "-c", script], tty=SIZE,
                            job_control="background") as run:
            time.sleep(1.0)
            self.assertEqual(run.output(), b"", "output reached the terminal in the background")
            run.set_foreground(True)
            run.read_until(b"ready", timeout_s=10)
            run.write(b"hi\r")
            r = run.wait()
        self.assertEqual(r.status, 0, r.stdout)
        self.assertIn(b"got:", r.stdout)


class StartAnswerTest(unittest.TestCase):
    """Against the scripted engine.  The start answer's bound is 32 s and
    nothing shortens it, so this test takes about 33 s."""

    def test_an_exec_start_never_answered_ends_the_run_and_looks_for_the_command(self):
        exec_id = "e7ec" * 16
        release = threading.Event()
        with FakeEngine() as fake:
            self.addCleanup(release.set)
            fake.happy_path(exec_id=exec_id)
            fake.route("GET", rf"/v[\d.]+/exec/{exec_id}/json",
                       body={"ID": exec_id, "Running": True, "ExitCode": None, "Pid": 0})
            fake.route("POST", rf"/v[\d.]+/exec/{exec_id}/start",
                       raw=lambda conn: release.wait(60))
            r = run_against(fake, args=["true"], timeout_s=45)
            ended = time.monotonic()
            requests = fake.requests
        starts = [i for i, req in enumerate(requests)
                  if req.method == "POST" and req.path.endswith(f"/exec/{exec_id}/start")]
        self.assertEqual(len(starts), 1, requests)
        waited = ended - requests[starts[0]].time
        self.assertGreater(waited, 31.0)
        self.assertLess(waited, 38.0)
        self.assertEqual(r.status, 1, r.stderr)
        self.assertIn(("GET", f"/exec/{exec_id}/json"),
                      [(req.method, req.path[req.path.index("/exec/"):])
                       for req in requests[starts[0] + 1:] if "/exec/" in req.path], requests)


if __name__ == "__main__":
    unittest.main()
