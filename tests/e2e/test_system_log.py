"""The record of each run in the system log: a start line just before the
exec start request and an end line, from one pid, at authpriv; what they
say; escaping; and that a system log that is absent or stalled costs the run
nothing.  The sandbox's /dev/log is a socket the fixture reads (system_log=
"listen"), a socket with a full queue ("stalled") or absent (None)."""

import signal
import threading
import time
import unittest

from fixture import (ContainerTestCase, FakeEngine, parse_lines, parse_record, run_against,
                     run_launcher, start_against, start_launcher, wait_until)

AUTHPRIV_NOTICE = 10 * 8 + 5
EXEC_ID = "e7ec" * 16
NOT_TAKEN = "the system log did not take the run's record"


def run_and_pid(**kwargs):
    """The Result of a run to its end, and the launcher's pid."""
    with start_launcher(stdin=kwargs.pop("stdin", b""), **kwargs) as run:
        pid = run.pid
        return run.wait(), pid


class RecordOfARunTest(ContainerTestCase):
    def test_a_run_has_a_start_and_an_end_line_from_its_pid(self):
        env = {"MV_CONTAINERNAME": self.c.short, "SUDO_USER": "carol"}
        r, pid = run_and_pid(env=env, args=["sh", "-c", "exit 3"], user="alice")
        self.assertEqual(r.status, 3, r.stderr)
        start, end = r.records()
        for record in (start, end):
            self.assertEqual((record["priority"], record["pid"]), (AUTHPRIV_NOTICE, pid), record)
        self.assertEqual(start["kind"], "start")
        self.assertEqual((start["user"], start["uid"]), ("alice", "1000"))
        # Anyone may set SUDO_USER: the record says where it comes from.
        self.assertEqual(start["sudo_user_env"], "carol")
        self.assertEqual(start["container"], self.c.name)
        self.assertEqual(start["as"], "1000:1000")
        self.assertEqual(start["tty"], "no")
        self.assertTrue(start["endpoint"].startswith("unix:///"), start)
        self.assertRegex(start["exec"], r"^[0-9a-f]{64}$")
        self.assertEqual(start["command"], ["sh", "-c", "exit 3"])
        self.assertEqual((end["kind"], end["status"], end["why"]), ("end", "3", "exited"))
        self.assertGreaterEqual(int(end["duration_ms"]), 0)
        # A run that goes well leaves nothing in the launcher's own log.
        self.assertEqual(r.logs, {})

    def test_a_tty_run_and_a_command_line_with_control_characters(self):
        # Each field is escaped: a record can never show a forged line or
        # move an operator's terminal.
        args = ["echo", "two\nlines\x1b[31m\r", 'q"\\']
        r, pid = run_and_pid(env={"MV_CONTAINERNAME": self.c.short, "SUDO_USER": None},
                             args=args, tty=(24, 80), stdin=None)
        self.assertEqual(r.status, 0, r.stdout[-500:])
        self.assertEqual(len(r.system_log), 2, r.system_log)
        start, end = r.records()
        self.assertTrue(all("\n" not in d and "\x1b" not in d for d in r.system_log))
        self.assertEqual(start["command"], ["echo", "two\\nlines\\x1b[31m\\r", 'q\\"\\\\'])
        self.assertEqual((start["user"], start["uid"], start["tty"]), ("root", "0", "yes"))
        self.assertNotIn("sudo_user_env", start)
        self.assertEqual((end["pid"], end["status"], end["why"]), (pid, "0", "exited"))

    def test_a_long_command_line_is_cut_to_a_datagram_of_1024_bytes(self):
        long_word = "x" * 3000
        r = run_launcher(env={"MV_CONTAINERNAME": self.c.short},
                         args=["sh", "-c", "exit 0", long_word, "last"])
        self.assertEqual(r.status, 0, r.stderr)
        start = r.records()[0]
        self.assertEqual(len(r.system_log[0].encode()), 1024)
        self.assertEqual(start["command"][:3], ["sh", "-c", "exit 0"])
        self.assertTrue(start["command"][3].endswith("x+[truncated]"), start["command"])
        self.assertEqual(len(start["command"]), 4)

    def test_no_system_log_or_a_stalled_one_costs_the_run_nothing(self):
        for system_log in (None, "stalled"):
            with self.subTest(system_log=system_log):
                began = time.monotonic()
                r = run_launcher(env={"MV_CONTAINERNAME": self.c.short, "MV_LOG_LEVEL": "debug"},
                                 args=["sh", "-c", "echo out; exit 5"], system_log=system_log)
                took = time.monotonic() - began
                self.assertEqual((r.status, r.stdout), (5, b"out\n"), r.stderr)
                self.assertEqual(r.system_log, [])
                self.assertLess(took, 10)
                lost = [line for line in r.stderr_lines()
                        if isinstance(line, dict) and line.get("message") == NOT_TAKEN]
                if system_log is None:
                    # A host without a system log is not worth a line.
                    self.assertEqual(lost, [], r.stderr)
                else:
                    # One that drops the record is, at debug: start and end.
                    self.assertEqual(len(lost), 2, r.stderr)
                    self.assertIn("resource temporarily unavailable", lost[0]["error"])


class RecordOfAStartTest(unittest.TestCase):
    """Against the scripted engine."""

    def test_a_start_never_answered_has_its_start_line_and_a_signal_ends_it(self):
        release = threading.Event()
        self.addCleanup(release.set)
        with FakeEngine() as fake:
            fake.happy_path(exec_id=EXEC_ID)
            fake.route("GET", rf"/v[\d.]+/exec/{EXEC_ID}/json",
                       body={"ID": EXEC_ID, "Running": True, "ExitCode": None, "Pid": 0})
            fake.route("POST", rf"/v[\d.]+/exec/{EXEC_ID}/start",
                       raw=lambda conn: release.wait(60))
            with start_against(fake, args=["true"]) as run:
                fake.wait_for("POST", rf"/v[\d.]+/exec/{EXEC_ID}/start")
                wait_until(lambda: run.system_log(), what="the start line")
                start = parse_record(run.system_log()[0])
                self.assertEqual((start["kind"], start["exec"], start["container"]),
                                 ("start", EXEC_ID, "mirevast_web"))
                self.assertEqual(start["endpoint"], fake.url)
                run.signal(signal.SIGTERM)
                r = run.wait()
        self.assertEqual(r.status, 1, r.stderr)
        start, end = r.records()
        self.assertEqual((end["kind"], end["status"], end["why"], end["signal"]),
                         ("end", "1", "signal", str(int(signal.SIGTERM))))
        self.assertEqual(end["pid"], start["pid"])

    def test_a_refused_start_ends_with_a_fatal_report_and_says_so(self):
        with FakeEngine() as fake:
            fake.happy_path(exec_id=EXEC_ID)
            fake.route("POST", rf"/v[\d.]+/exec/{EXEC_ID}/start", status=404,
                       body={"message": "No such exec instance: x\nforged"})
            r = run_against(fake, args=["true"])
        self.assertEqual(r.status, 1, r.stderr)
        fatal = [line for line in parse_lines(r.stderr) if isinstance(line, dict)]
        self.assertEqual(fatal[-1]["level"], "fatal", r.stderr)
        start, end = r.records()
        self.assertEqual((start["kind"], end["kind"]), ("start", "end"))
        self.assertEqual((end["status"], end["why"]), ("1", "start_failed"))
        self.assertEqual(end["error"],
                         "Error response from daemon: No such exec instance: x\\nforged")

    def test_a_run_that_ends_before_its_start_leaves_no_record(self):
        with FakeEngine() as fake:
            fake.happy_path(exec_id=EXEC_ID)
            fake.route("POST", r"/v[\d.]+/containers/[0-9a-f]+/exec", status=500,
                       body={"message": "no"})
            r = run_against(fake, args=["true"])
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual(r.system_log, [])


if __name__ == "__main__":
    unittest.main()
