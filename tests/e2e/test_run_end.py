"""How a run ends when the launcher goes first, against the real engine:
signals it was started with ignored stay ignored (nohup, a script's
background job); without a TTY a termination signal reaches the command's
whole job; a command that stays is said to stay; an engine lost mid-run is
reported, and the command still hung up through the process proven at the
start; a TTY run started in the background waits for the foreground."""

import os
import signal
import time
import unittest
import uuid

from fixture import (ContainerTestCase, CuttableRelay, fresh_pty_attributes, run_launcher,
                     running_engine, start_launcher, wait_until)

SIZE = (24, 80)


class RunEndTest(ContainerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = running_engine()
        super().setUpClass()

    def env(self, **more):
        return {"MV_CONTAINERNAME": self.c.short, **more}

    def in_container(self, script):
        return self.engine.docker("exec", self.c.name, "sh", "-c", script).stdout

    def alive_after_2_s(self, pid_file):
        """Whether the process named in pid_file still runs (a zombie that
        nobody in the container reaps does not) 2 s later."""
        time.sleep(2)
        return self.in_container(
            f"s=$(cut -d' ' -f3 /proc/$(cat {pid_file})/stat 2>/dev/null); "
            f'[ -n "$s" ] && [ "$s" != Z ] && echo alive; rm -f {pid_file}') == b"alive\n"

    def left_running(self, r):
        return [line for line in r.log_lines()
                if isinstance(line, dict)
                and line.get("message", "").startswith("The command is left running as process ")]

    def test_signals_ignored_at_start_stay_ignored(self):
        # `nohup vornex ... &` and a non-interactive shell's background job
        # (INT and QUIT ignored): the signal meant for others must neither end
        # the launcher nor reach the command, which finishes.
        for ignored, sent in (("HUP", signal.SIGHUP), ("INT QUIT", signal.SIGINT),
                              ("INT QUIT", signal.SIGQUIT)):
            with self.subTest(ignored=ignored, sent=sent.name):
                script = f'trap "" {ignored}; exec "$0" sh -c "echo ready; sleep 1.5; echo done; exit 3"'
                with start_launcher(env=self.env(), binary="/bin/sh",
                                    args=["-c", script, os.environ["VORNEX_BIN"]],
                                    stdin=None) as run:
                    run.read_until(b"ready")
                    time.sleep(0.3)
                    run.signal(sent)
                    r = run.wait()
                self.assertEqual((r.status, r.stdout), (3, b"ready\ndone\n"), r.stderr)

    def test_without_a_tty_a_termination_signal_reaches_the_whole_job(self):
        # `timeout 2 vornex sh -c 'sleep 100; :'` must not leave the sleep.
        pid_file = f"/tmp/job-{uuid.uuid4().hex[:8]}"
        script = f"sleep 100 & echo $! > {pid_file}; echo ready; wait; :"
        with start_launcher(env=self.env(), args=["sh", "-c", script], stdin=None) as run:
            run.read_until(b"ready")
            time.sleep(0.2)
            run.signal(signal.SIGTERM)
            r = run.wait()
        self.assertEqual((r.status, r.stderr), (1, b""))
        self.assertFalse(self.alive_after_2_s(pid_file))

    def test_a_command_that_ends_slowly_after_the_signal_is_not_said_to_stay(self):
        # Its trap takes 0.6 s, longer than the first watch after the signal: what it writes on its way out arrives, and
        # no line says it was left running, since nothing is.
        script = 'trap "sleep 0.6; echo slow-exit; exit 9" TERM; echo ready; sleep 100 & wait'
        with start_launcher(env=self.env(), args=["sh", "-c", script], stdin=None) as run:
            run.read_until(b"ready")
            time.sleep(0.2)
            run.signal(signal.SIGTERM)
            r = run.wait()
        self.assertEqual((r.status, r.stdout, r.stderr), (1, b"ready\nslow-exit\n", b""))

    def test_a_command_that_ignores_the_hang_up_is_left_running_and_said_to_be(self):
        # `vornex sh -c 'trap "" PIPE; yes' | head -1`: the engine drains the
        # output, so the command never sees its pipe break.
        pid_file = f"/tmp/yes-{uuid.uuid4().hex[:8]}"
        script = (f'"$0" sh -c "trap \\"\\" PIPE; echo \\$\\$ > {pid_file}; yes" | head -1; '
                  'echo "status=${PIPESTATUS[0]}"')
        r = run_launcher(env=self.env(), binary="/bin/bash",
                         args=["-c", script, os.environ["VORNEX_BIN"]], timeout_s=20)
        try:
            self.assertEqual(r.stdout, b"y\nstatus=1\n", r.stderr)
            left = self.left_running(r)
            self.assertEqual([line["error"] for line in left], ["it ignores signal 13"], r.stderr)
            self.assertEqual(r.stderr_lines()[-1]["message"], "Error hijack output")
            time.sleep(2)
            self.assertIn(b"alive", self.in_container(f"kill -0 $(cat {pid_file}) && echo alive"))
        finally:
            self.in_container(f"kill -9 $(cat {pid_file}); rm -f {pid_file}; true")

    def test_an_interactive_shell_that_ignores_hang_ups_is_left_running_and_said_to_be(self):
        pid_file = f"/tmp/shell-{uuid.uuid4().hex[:8]}"
        with start_launcher(env=self.env(), args=["sh", "-i"], tty=SIZE, stdin=None) as run:
            run.write(f'trap "" HUP TERM; echo $$ > {pid_file}; echo re""ady\r'.encode())
            run.read_until(b"ready")
            run.signal(signal.SIGTERM)
            r = run.wait()
        try:
            self.assertEqual(r.status, 1, r.stdout)
            left = self.left_running(r)
            self.assertEqual([line["error"] for line in left], ["it ignores signal 1"], r.stdout)
            self.assertTrue(self.alive_after_2_s(pid_file))
        finally:
            self.in_container(f"kill -9 $(cat {pid_file}) 2>/dev/null; true")

    def test_a_lost_engine_is_reported_and_the_command_hung_up_through_the_kept_proof(self):
        pid_file = f"/tmp/lost-{uuid.uuid4().hex[:8]}"
        with CuttableRelay(self.engine.socket) as relay:
            with start_launcher(env=self.env(DOCKER_HOST=relay.url),
                                args=["sh", "-c", f"echo $$ > {pid_file}; echo ready; exec sleep 300"],
                                tty=SIZE) as run:
                run.read_until(b"ready")
                time.sleep(1.2)  # the process is proven once the command runs
                self.assertEqual(relay.cut(engine_gone=True), 1)
                r = run.wait()
        self.assertEqual(r.status, 1, r.stdout)
        errors = [line for line in r.log_lines() if line["level"] == "error"]
        self.assertEqual([line["message"] for line in errors],
                         ["The command's exit status is unknown: it may still run"])
        self.assertFalse(self.alive_after_2_s(pid_file))

    def test_a_tty_run_started_in_the_background_waits_for_the_foreground(self):
        # `vornex sh &` in an interactive shell: not stopped for its terminal,
        # the terminal's modes left to the foreground job, then raw with the
        # window's size once brought to the foreground.
        before = fresh_pty_attributes()
        script = 'echo ready; read line; echo "got:$line size:$(stty size)"; exit 5'
        with start_launcher(env=self.env(), args=["sh", "-c", script], tty=SIZE,
                            job_control="background") as run:
            settle = time.monotonic() + 1.0
            while time.monotonic() < settle:
                self.assertNotEqual(run.state(), "T", "stopped in the background")
                self.assertEqual(run.tty_attributes(), before, "raw in the background")
                time.sleep(0.05)
            run.resize(30, 100)
            run.set_foreground(True)
            wait_until(lambda: run.tty_attributes() != before, what="raw mode")
            time.sleep(0.5)  # the size follows raw mode through the engine
            run.write(b"hi\r")
            r = run.wait()
        self.assertEqual(r.status, 5, r.stdout)
        self.assertIn(b"got:hi size:30 100", r.stdout)
        self.assertEqual(r.tty_attributes, before)


if __name__ == "__main__":
    unittest.main()
