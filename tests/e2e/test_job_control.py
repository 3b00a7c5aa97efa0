"""Job control on a terminal against a real container, with the launcher a
job of a shell-like session (the sandbox wrapper leads it and hands the
pty's foreground around): in the background without a TTY the launcher runs
on and leaves the terminal alone until it is in the foreground; a stopped
TTY run gives the terminal back in its saved modes and takes up raw mode and
the window size again once continued in the foreground."""

import os
import signal
import tempfile
import time
import unittest

from fixture import ContainerTestCase, fresh_pty_attributes, start_launcher, wait_until
from test_tty import is_raw

SIZE = (24, 80)


def watch_not_stopped(test, run, until, timeout_s=20):
    """Samples the launcher's state until `until()` holds: it must never be
    stopped ("T") meanwhile."""
    deadline = time.monotonic() + timeout_s
    while not until():
        test.assertNotEqual(run.state(), "T", "the launcher was stopped")
        test.assertLess(time.monotonic(), deadline, "timed out")
        time.sleep(0.02)


def reports_size(run, rows, cols, timeout_s=10):
    """Asks the command (a loop that answers each line with its size) until
    it reports rows x cols: a resize is on its way to the engine meanwhile."""
    want = f"size:{rows} {cols}".encode()
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        mark = len(run.output())
        run.write(b"x\r")
        answered = time.monotonic() + 0.5
        while time.monotonic() < answered:
            if want in run.output()[mark:]:
                return True
            time.sleep(0.02)
    return False


def follow_window_changes(test, run):
    """Changes the window until the command has the new size: the launcher
    follows window changes (and continues) once its first resize is done."""
    for rows, cols in ((26, 90), (27, 91), (28, 92)):
        run.resize(rows, cols)
        if reports_size(run, rows, cols, timeout_s=3):
            return
    test.fail(f"the window's size never reached the command: {run.output()[-500:]!r}")


class JobControlTest(ContainerTestCase):
    def start(self, script, level=None, **kwargs):
        env = {"MV_CONTAINERNAME": self.c.short, "MV_LOG_LEVEL": level}
        return start_launcher(tty=SIZE, env={k: v for k, v in env.items() if v is not None},
                              args=["sh", "-c", script], **kwargs)

    def test_in_the_background_without_a_tty_it_runs_on_and_reads_once_in_the_foreground(self):
        # `vornex sh -c '...' > out &` in an interactive shell: input the
        # terminal, output a file, so the command has no TTY.
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out")
            script = "for i in 1 2 3; do echo $i; sleep 0.3; done; read line; echo got:$line"
            with self.start(script, stdout_file=out, job_control="background") as run:
                # Typed for the foreground job, the shell: waiting input that
                # a read from the background would stop the launcher for.
                run.write(b"typed\n")

                def complete():
                    with open(out, "rb") as f:
                        return f.read() == b"1\n2\n3\n"

                watch_not_stopped(self, run, complete)
                settle = time.monotonic() + 0.3
                watch_not_stopped(self, run, lambda: time.monotonic() > settle)
                run.set_foreground(True)
                r = run.wait()
            with open(out, "rb") as f:
                self.assertEqual(f.read(), b"1\n2\n3\ngot:typed\n")
        self.assertEqual(r.status, 0, r.stdout)

    def test_a_stop_restores_the_console_and_the_foreground_again_makes_it_raw_and_resizes(self):
        before = fresh_pty_attributes()
        script = 'echo ready; while read line; do echo "size:$(stty size)"; done; exit 4'
        # fg of the stopped job continues it in the foreground; bg continues it
        # in the background, and a later fg sends no SIGCONT at all.
        for continued_in_background in (False, True):
            with self.subTest(continued_in_background=continued_in_background), \
                    self.start(script, level="debug", job_control="foreground") as run:
                run.read_until(b"ready")
                wait_until(lambda: is_raw(run.tty_attributes()), what="raw mode")
                follow_window_changes(self, run)

                run.signal(signal.SIGTSTP)
                wait_until(lambda: run.state() == "T", what="the launcher stopped")
                self.assertEqual(run.tty_attributes(), before, "the modes it found")

                # The shell takes the terminal while the window changes.
                run.set_foreground(False)
                run.resize(30, 100)
                if continued_in_background:
                    run.signal(signal.SIGCONT)
                    settle = time.monotonic() + 0.5
                    wait_until(lambda: run.state() != "T", what="the launcher continued")
                    while time.monotonic() < settle:
                        self.assertEqual(run.tty_attributes(), before, "raw in the background")
                        time.sleep(0.02)
                    run.resize(32, 110)
                    run.set_foreground(True)
                else:
                    run.set_foreground(True)
                    run.signal(signal.SIGCONT)
                wait_until(lambda: is_raw(run.tty_attributes()), what="raw mode again")
                size = (32, 110) if continued_in_background else (30, 100)
                self.assertTrue(reports_size(run, *size), run.output()[-500:])
                run.write(b"\x04")
                r = run.wait()
                self.assertEqual(r.status, 4, r.stdout)
                self.assertEqual(r.tty_attributes, before)
                # The log tells the way back to raw mode, one line a change.
                steps = [line["to"] for line in r.log_lines()
                         if line.get("message") == "[stops] console"]
                # (The SIGCONT that ended the stop may come round once more
                # and switch the console raw again: a continue, then the
                # foreground.)
                self.assertEqual(steps[:2], ["stopped", "continued"], steps)
                self.assertEqual(steps[-1], "foreground", steps)
                self.assertEqual("background" in steps, continued_in_background, steps)


if __name__ == "__main__":
    unittest.main()
