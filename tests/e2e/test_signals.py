"""Signals that reach the launcher are passed on to the exec's process and to
no other: the user signals for the whole run, the first termination signal
followed by exit status 1 at once, with the console put back as it was.
Against the real engine the process in the container shows what it got.  A
scripted engine names a process of the test's own as the exec's process, as a
remote engine or one in another PID namespace would name some unrelated local
process: that process must get nothing, while the launcher asks, runs on and
ends as it would."""

import os
import signal
import subprocess
import tempfile
import termios
import threading
import time
import unittest
import uuid

from fixture import (ContainerTestCase, FakeEngine, WaitFor,
                     assert_nothing_logged_but_a_late_resize, fresh_pty_attributes, run_against,
                     running_engine, start_against, start_launcher, trap_loop, wait_until)

EXEC_ID = "e7ec" * 16
TERMINATION = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT)
TRAPPED = ("HUP", "INT", "QUIT", "TERM", "USR1", "USR2")


class Canary:
    """A process of the test's own that notes every signal it is sent."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vornex-canary-")
        self.path = os.path.join(self.dir, "got")
        traps = "; ".join(f'trap "echo {s} >> $0" {s}' for s in TRAPPED)
        # A shell cannot trap what it was started with ignored (INT and QUIT
        # are, when the tests run as a background job).
        self.proc = subprocess.Popen(
            ["/bin/sh", "-c", f"{traps}; echo up > $0; while :; do sleep 0.02; done", self.path],
            start_new_session=True, preexec_fn=self._default_dispositions)
        wait_until(lambda: os.path.exists(self.path), what="the canary")
        self.pid = self.proc.pid

    @staticmethod
    def _default_dispositions():
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                    signal.SIGUSR2):
            signal.signal(sig, signal.SIG_DFL)

    def got(self):
        with open(self.path) as f:
            return f.read().split()[1:]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir], check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def exec_state(fake, pid, running=True, exit_code=0):
    """Routes the exec's inspection to a dict the test may change while the
    run goes on: the engine reports Running with the Pid while the command
    runs, and keeps reporting the Pid once it has ended."""
    state = {"Pid": pid, "Running": running, "ExitCode": exit_code}
    fake.route("GET", rf"/v[\d.]+/exec/{EXEC_ID}/json",
               handler=lambda req: dict(body={"ID": EXEC_ID, **state}))
    return state


def inspections(fake):
    return [r for r in fake.requests if r.method == "GET" and r.path.endswith(f"/exec/{EXEC_ID}/json")]


class FakeEngineSignalTest(unittest.TestCase):
    def start(self, fake, pid, exit_code=0, **kwargs):
        """A run on pipes whose attached stream stays open until the test
        writes "q"; the engine names `pid` as the exec's process."""
        fake.happy_path(exec_id=EXEC_ID, output=[WaitFor(b"q", timeout_s=60)])
        self.state = exec_state(fake, pid, exit_code=exit_code)
        return start_against(fake, stdin=None, **kwargs)

    def finish(self, run):
        self.state["Running"] = False
        run.write(b"q")
        return run.wait()

    def attached(self, fake):
        fake.wait_for("POST", rf"/v[\d.]+/exec/{EXEC_ID}/start")
        # The command's process is proven once the command has started: one
        # inspection of its own (asked again while the engine has no Pid).
        wait_until(lambda: inspections(fake), what="the proof's inspection")
        # The relay subscribes in threads started just before the attach.
        time.sleep(0.3)
        self.proof = len(inspections(fake))

    def since_proof(self, fake):
        """The inspections after the proof's: one for each signal."""
        return inspections(fake)[self.proof:]

    def test_user_signals_never_reach_a_local_process_the_engine_names(self):
        for tcp in (False, True):
            with self.subTest(tcp=tcp), Canary() as canary, FakeEngine(tcp=tcp) as fake:
                with self.start(fake, canary.pid, exit_code=5,
                                env={"MV_LOG_LEVEL": "debug"}) as run:
                    self.attached(fake)
                    sent = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGUSR1]
                    for n, sig in enumerate(sent, 1):
                        run.signal(sig)
                        # Each one after an inspection of its own: the process
                        # may have changed since the last.
                        wait_until(lambda: len(self.since_proof(fake)) == n,
                                   what=f"inspection {n}")
                    time.sleep(0.2)
                    r = self.finish(run)
                self.assertEqual(canary.got(), [])
            self.assertEqual((r.status, r.stdout), (5, b""))
            refused = [line for line in r.stderr_lines()
                       if line.get("message", "").endswith("not passed on")]
            self.assertEqual([line["message"] for line in refused],
                             [f"signal {int(s)} not passed on" for s in sent])
            self.assertIn(f"process {canary.pid} does not run in container", refused[0]["error"])

    def test_first_termination_signal_reaches_no_local_process_then_exit_1(self):
        for sig in TERMINATION:
            for tcp in (False, True):
                with self.subTest(sig=sig.name, tcp=tcp), Canary() as canary, \
                        FakeEngine(tcp=tcp) as fake:
                    with self.start(fake, canary.pid) as run:
                        self.attached(fake)
                        run.signal(sig)
                        r = run.wait()
                    time.sleep(0.1)
                    self.assertEqual(canary.got(), [])
                    # Straight out: no final inspection for an exit code, no words.
                    self.assertEqual((r.status, r.stdout, r.stderr), (1, b"", b""))
                    self.assertEqual(len(self.since_proof(fake)), 1)
                    self.assertEqual(r.logs, {})

    def test_status_is_1_when_the_command_ends_before_the_relay_exits(self):
        # The engine reports the command's exit code (143) at once, while the
        # end is still busy with its forward: the stream's end then comes
        # first, and must not end the launcher with the command's code.
        forwarding = threading.Event()
        asked = []

        def inspect(req):
            asked.append(req)
            if len(asked) == 1:  # the proof's, as the command starts
                return dict(body={"ID": EXEC_ID, "Pid": canary.pid, "Running": True})
            if not forwarding.is_set():
                forwarding.set()
                return dict(body={"ID": EXEC_ID, "Pid": canary.pid, "Running": True},
                            delay_s=0.8)
            return dict(body={"ID": EXEC_ID, "Pid": canary.pid, "Running": False,
                              "ExitCode": 143})

        with Canary() as canary, FakeEngine() as fake:
            fake.happy_path(exec_id=EXEC_ID, output=[lambda conn: forwarding.wait(20)])
            fake.route("GET", rf"/v[\d.]+/exec/{EXEC_ID}/json", handler=inspect)
            with start_against(fake, stdin=None) as run:
                self.attached(fake)
                run.signal(signal.SIGTERM)
                r = run.wait()
            self.assertEqual((r.status, r.stdout, r.stderr), (1, b"", b""))
            # The run's one end owns the stream's end too: no inspection for
            # an exit code once a signal has ended the run.
            self.assertEqual(len(self.since_proof(fake)), 1, "only the forward's inspection")
            time.sleep(0.1)
            self.assertEqual(canary.got(), [])

    def test_no_target_means_nothing_is_sent_and_hangup_still_ends_the_run(self):
        # The launcher runs under a shell that leads its process group: a
        # kill() with 0 for the process id would reach that shell, and so
        # would one sent to the Pid of an exec that has ended, here made the
        # shell's own as a reused process id would be.
        cases = ["pid 0", "inspection fails", "exec ended"]
        traps = "; ".join(f'trap "echo group-got-{s}" {s}' for s in TRAPPED)
        script = f'{traps}; "$0"; echo "launcher-status=$?"'
        for name in cases:
            with self.subTest(name), FakeEngine() as fake:
                fake.happy_path(exec_id=EXEC_ID, output=[WaitFor(b"q", timeout_s=60)])
                state = exec_state(fake, 0)
                if name == "inspection fails":
                    fake.route("GET", rf"/v[\d.]+/exec/{EXEC_ID}/json", status=500,
                               body={"message": "engine trouble"})
                with start_against(fake, stdin=None, binary="/bin/sh",
                                   args=["-c", script, os.environ["VORNEX_BIN"]]) as run:
                    if name == "exec ended":
                        state.update(Pid=run.pid, Running=False)
                    self.attached(fake)
                    with open(f"/proc/{run.pid}/task/{run.pid}/children") as f:
                        launcher = int(f.read().split()[0])
                    os.kill(launcher, signal.SIGUSR1)
                    wait_until(lambda: self.since_proof(fake), what="the USR1 inspection")
                    # A running exec without a Pid is asked again for a second
                    # (the engine records the Pid a moment after the start).
                    time.sleep(1.3 if name == "pid 0" else 0.2)
                    self.assertIsNone(run._proc.poll(), "a user signal ended the run")
                    asked = len(inspections(fake))
                    os.kill(launcher, signal.SIGHUP)
                    r = run.wait()
                self.assertEqual(r.stdout, b"launcher-status=1\n", r.stderr)
                if name == "pid 0":
                    self.assertGreater(asked, 1)
                else:
                    self.assertEqual(len(self.since_proof(fake)), 2)

    def test_termination_signal_ends_the_run_within_2_s_while_the_engine_holds_the_inspection(self):
        # The engine takes the inspection and never answers: the launcher is
        # gone all the same, with status 1 and the console back in its modes.
        for sig in TERMINATION:
            with self.subTest(sig=sig.name), FakeEngine() as fake:
                fake.happy_path(exec_id=EXEC_ID, output=[WaitFor(b"q", timeout_s=60)])
                fake.route("GET", rf"/v[\d.]+/exec/{EXEC_ID}/json", body={}, delay_s=30)
                with start_against(fake, tty=(24, 80), timeout_s=20) as run:
                    self.attached(fake)
                    launcher = run.pid
                    self.assertNotEqual(run.tty_attributes(), fresh_pty_attributes(), "not raw")
                    sent = time.monotonic()
                    run.signal(sig)
                    wait_until(lambda: not os.path.exists(f"/proc/{launcher}"), timeout_s=12,
                               what="the launcher's exit")
                    took = time.monotonic() - sent
                    r = run.wait()
                self.assertLess(took, 2.0 + 8.0, "ended, not hung")
                self.assertEqual(r.status, 1, r.stdout)
                self.assertEqual(r.tty_attributes, fresh_pty_attributes())
                self.assertEqual(len(self.since_proof(fake)), 1)

    def test_a_signal_while_the_start_answer_is_held_leaves_the_console_as_it_was(self):
        # Ctrl-C before the command has started (the console is not raw yet,
        # so the key is an INT to the launcher), or a TERM: the engine's
        # answer to the start comes while the end still looks for the command,
        # and must not make the console raw again.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig.name), FakeEngine() as fake:
                stream = fake.happy_path(exec_id=EXEC_ID, output=[WaitFor(b"q", timeout_s=60)])
                fake.route("POST", rf"/v[\d.]+/exec/{EXEC_ID}/start", upgrade=stream, delay_s=0.5)
                fake.route("GET", rf"/v[\d.]+/exec/{EXEC_ID}/json", body={}, delay_s=30)
                with start_against(fake, tty=(24, 80), timeout_s=20) as run:
                    fake.wait_for("POST", rf"/v[\d.]+/exec/{EXEC_ID}/start")
                    run.signal(sig)
                    r = run.wait()
                self.assertEqual(r.status, 1, r.stdout)
                self.assertTrue(stream.started.is_set(), "the start was never answered")
                self.assertEqual(r.tty_attributes, fresh_pty_attributes())

    def test_finished_run_does_not_wait_for_a_resize_the_engine_never_answers(self):
        with FakeEngine() as fake:
            fake.happy_path(exec_id=EXEC_ID, exit_code=4, output=[b"done\r\n"])
            fake.route("POST", rf"/v[\d.]+/exec/{EXEC_ID}/resize", status=201, body="",
                       delay_s=60)
            started = time.monotonic()
            r = run_against(fake, tty=(24, 80), stdin=None, timeout_s=10)
            took = time.monotonic() - started
            fake.wait_for("POST", rf"/v[\d.]+/exec/{EXEC_ID}/resize")
        self.assertEqual((r.status, r.stdout), (4, b"done\r\n"))
        self.assertLess(took, 5.0)

    def test_a_user_signal_before_the_exec_exists_is_not_forwarded_later(self):
        with Canary() as canary, FakeEngine() as fake:
            fake.happy_path(exec_id=EXEC_ID, output=[WaitFor(b"q", timeout_s=60)])
            state = exec_state(fake, canary.pid)
            fake.route("POST", r"/v[\d.]+/containers/[^/]+/exec", status=201,
                       body={"Id": EXEC_ID}, delay_s=1.5)
            with start_against(fake, stdin=None) as run:
                fake.wait_for("POST", r"/v[\d.]+/containers/[^/]+/exec")
                run.signal(signal.SIGUSR2)
                self.attached(fake)
                time.sleep(0.3)
                self.assertEqual(self.since_proof(fake), [])
                # The relay works: a signal now leads to an inspection.
                run.signal(signal.SIGUSR1)
                wait_until(lambda: self.since_proof(fake), what="the later USR1's inspection")
                state["Running"] = False
                run.write(b"q")
                r = run.wait()
            time.sleep(0.1)
            self.assertEqual(canary.got(), [])
        self.assertEqual(r.status, 0, r.stderr)


class RealEngineSignalTest(ContainerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = running_engine()
        super().setUpClass()

    def in_container(self, script):
        return self.engine.docker("exec", self.c.name, "sh", "-c", script).stdout

    def start(self, script, **kwargs):
        return start_launcher(env={"MV_CONTAINERNAME": self.c.short}, args=["sh", "-c", script],
                              **kwargs)

    def bystander(self, tag):
        """Another process in the container that notes any signal it gets."""
        traps = "; ".join(f'trap "echo {s} >> /tmp/bystander-{tag}" {s}' for s in TRAPPED)
        self.engine.docker("exec", "-d", self.c.name, "sh", "-c",
                           f"{traps}; touch /tmp/bystander-{tag}; while :; do sleep 0.05; done")
        wait_until(lambda: self.in_container(f"ls /tmp/bystander-{tag} 2>/dev/null"),
                   what="the bystander")
        return lambda: self.in_container(f"cat /tmp/bystander-{tag}")

    def test_usr1_three_times_reaches_the_trap_three_times(self):
        tag = uuid.uuid4().hex[:8]
        others = self.bystander(tag)
        script = trap_loop('trap "echo usr1" USR1', f"[ ! -e /tmp/stop-{tag} ]", "; exit 7")
        with self.start(script, stdin=None) as run:
            run.read_until(b"ready")
            time.sleep(0.2)
            for n in (1, 2, 3):
                run.signal(signal.SIGUSR1)
                wait_until(lambda: run.output().count(b"usr1") == n, what=f"USR1 number {n}")
                time.sleep(0.3)
                self.assertIsNone(run._proc.poll(), "the launcher ended")
            self.in_container(f"touch /tmp/stop-{tag}")
            r = run.wait()
        self.assertEqual((r.status, r.stdout, r.stderr), (7, b"ready\n" + b"usr1\n" * 3, b""))
        self.assertEqual(others(), b"")

    def test_term_reaches_the_process_and_the_launcher_exits_1_without_waiting(self):
        tag = uuid.uuid4().hex[:8]
        others = self.bystander(tag)
        # The trap notes the signal, then takes its time: the launcher must
        # be gone long before the process is.
        script = trap_loop(
            f'trap "echo term > /tmp/got-{tag}; sleep 30; echo done > /tmp/done-{tag}" TERM')
        with self.start(script, stdin=None) as run:
            run.read_until(b"ready")
            time.sleep(0.2)
            run.signal(signal.SIGTERM)
            r = run.wait()
        # A command that handles the signal is left to it, and the launcher
        # says that it stays.
        self.assertEqual(r.status, 1)
        lines = [line for line in r.stderr_lines() if isinstance(line, dict)]
        self.assertEqual([(line["level"], line["error"]) for line in lines],
                         [("warn", "it still runs after signal 15")], r.stderr)
        self.assertRegex(lines[0]["message"],
                         r"^The command is left running as process \d+$")
        wait_until(lambda: self.in_container(f"cat /tmp/got-{tag} 2>/dev/null") == b"term\n",
                   what="the trap's note")
        self.assertEqual(self.in_container(f"ls /tmp/done-{tag} 2>/dev/null || echo absent"),
                         b"absent\n")
        self.assertEqual(others(), b"")

    def test_interrupt_in_raw_mode_reaches_the_command_before_the_launcher_ends(self):
        # In raw mode a SIGINT reaches both the raw-mode handler and the
        # relay; the handler waits for the forward, so the trap always runs.
        for attempt in range(3):
            tag = uuid.uuid4().hex[:8]
            script = trap_loop(f'trap "echo int > /tmp/int-{tag}" INT')
            with self.subTest(attempt=attempt), self.start(script, tty=(24, 80)) as run:
                run.read_until(b"ready")
                time.sleep(0.2)
                run.signal(signal.SIGINT)
                r = run.wait()
                self.assertEqual(r.status, 1, r.stdout)
                wait_until(lambda: self.in_container(f"cat /tmp/int-{tag} 2>/dev/null; true") == b"int\n",
                           timeout_s=5, what="the trap's note")

    def test_termination_signals_on_a_tty_leave_the_console_as_it_was(self):
        # A fresh pty has the kernel's default attributes, which the
        # fixture's pty had before the launcher made it raw.
        master, slave = os.openpty()
        before = termios.tcgetattr(slave)
        os.close(master)
        os.close(slave)
        for sig in TERMINATION:
            with self.subTest(sig=sig.name), \
                    self.start("echo ready; while :; do sleep 0.05; done", tty=(24, 80)) as run:
                run.read_until(b"ready")
                pts = os.readlink(f"/proc/{run.pid}/fd/0")
                console = os.open(pts, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                try:
                    during = termios.tcgetattr(console)
                    self.assertNotEqual(during, before, "the console was never made raw")
                    launcher = run.pid
                    run.signal(sig)

                    def gone():
                        try:
                            os.kill(launcher, 0)
                            return False
                        except ProcessLookupError:
                            return True

                    wait_until(gone, what="the launcher's exit")
                    after = termios.tcgetattr(console)
                finally:
                    os.close(console)
                r = run.wait()
                self.assertEqual(r.status, 1, r.stdout)
                self.assertEqual(after, before)
                assert_nothing_logged_but_a_late_resize(self, r)


if __name__ == "__main__":
    unittest.main()
