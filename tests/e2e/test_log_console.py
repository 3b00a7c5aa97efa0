"""Where the launcher's own lines land: on a console in raw mode they end
with CR LF (a bare line feed would leave them in a staircase), in the log
file always with LF; and a symbolic link at the log path is never written
through."""

import re
import time
import unittest

from fixture import FakeEngine, VarlogFile, VarlogLink, WaitFor, parse_lines, run_launcher, \
    start_launcher

EXEC = "e7ec" * 16
RESIZE = r"/v[\d.]+/exec/" + EXEC + "/resize"


class RawConsoleTest(unittest.TestCase):
    def test_debug_lines_on_a_raw_console_return_to_the_margin(self):
        with FakeEngine() as fake:
            fake.happy_path(exec_id=EXEC, output=[b"ready\r\n", WaitFor(b"q")])
            # Every resize fails, so the launcher logs while the console is raw.
            fake.route("POST", RESIZE, status=500, body={"message": "no resize now"})
            with start_launcher(tty=(24, 80), args=["sh"],
                                env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url,
                                     "MV_LOG_LEVEL": "debug"}) as run:
                run.read_until(b"ready")
                run.read_until(b"failed to resize tty")  # the first size, given up
                before = run.output().count(b"Error resize")
                run.resize(30, 100)  # one more, surely while raw
                deadline = time.monotonic() + 10
                while run.output().count(b"Error resize") <= before:
                    self.assertLess(time.monotonic(), deadline, run.output()[-2000:])
                    time.sleep(0.02)
                run.write(b"q")
                r = run.wait()
        self.assertEqual(r.status, 0, r.stdout[-2000:])

        # On the terminal: each line ends with CR LF.  (A line that crosses
        # the switch back may carry one CR more; a bare LF never.)
        endings = re.findall(rb'"level":[^\n]*?\}(\r*)\n', r.stdout)
        self.assertGreaterEqual(len(endings), 8, r.stdout)
        self.assertNotIn(b"", endings, r.stdout)
        resize_lines = re.findall(rb'"message":"Error resize"\}(\r*)\n', r.stdout)
        self.assertIn(b"\r", resize_lines, r.stdout)

        # In the file: LF alone, and the same lines.
        logged = r.logs["vornex.log"]
        self.assertNotIn(b"\r", logged)
        messages = [line.get("message") for line in parse_lines(logged)]
        self.assertGreaterEqual(messages.count("Error resize"), 7, messages)
        self.assertIn("failed to resize tty, using default size", messages)


class LogPathTest(unittest.TestCase):
    def test_a_link_at_the_log_path_is_refused_and_left_alone(self):
        r = run_launcher(env={"MV_CONTAINERNAME": None}, varlog_files={
            "private": VarlogFile(b"secret\n", mode=0o600),
            "vornex.log": VarlogLink("/var/log/private"),
        })
        self.assertEqual(r.status, 1)
        lines = r.stderr_lines()
        self.assertEqual(len(lines), 2, r.stderr)
        self.assertEqual(lines[0]["level"], "fatal")  # no engine here: any report will do
        self.assertEqual(lines[1], "vornex: could not write event: "
                                   "open /var/log/vornex.log: a symbolic link")
        self.assertEqual(r.logs["private"], b"secret\n")
        self.assertEqual(r.log_stat["vornex.log"]["target"], "/var/log/private")
        self.assertEqual(sorted(r.log_stat), ["private", "vornex.log"])


class LogRetentionTest(unittest.TestCase):
    def test_a_short_failing_run_finishes_the_cleanup_of_old_backups(self):
        # The log's first line leaves a cleanup of backups pending; a run
        # that ends at once (a fatal report before any engine) still makes it
        # on its way out, or backups pile up beyond the promise: at most 3,
        # none older than 28 days.
        old = time.time() - 40 * 86400
        backups = {f"vornex-2024-03-{day:02d}T15-04-09.123.log": VarlogFile(b"x\n" * 1000, mtime=old)
                   for day in range(1, 11)}
        for _ in range(3):
            r = run_launcher(env={"MV_CONTAINERNAME": None}, varlog_files=backups)
            self.assertEqual(r.status, 1, r.stderr)
            left = sorted(name for name in r.log_stat if name.startswith("vornex-"))
            self.assertEqual(left, [], "backups older than 28 days stay")
            mode = r.log_stat["vornex.log"]["mode"] & 0o777
            self.assertEqual(mode, 0o640, "the log is no one else's to read")

    def test_a_whole_run_removes_old_backups_at_its_end_only_if_it_logged(self):
        # At debug every run logs, so its end makes the cleanup; at warn a
        # run that goes well logs nothing and leaves the directory alone.
        old = time.time() - 40 * 86400
        backups = {f"vornex-2024-03-{day:02d}T15-04-09.123.log": VarlogFile(b"x\n", mtime=old)
                   for day in range(1, 6)}
        for level, left_expected in (("debug", []), ("warn", sorted(backups))):
            with self.subTest(level=level), FakeEngine() as fake:
                fake.happy_path(exec_id=EXEC, output=[b"done\n"])
                r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url,
                                      "MV_LOG_LEVEL": level},
                                 args=["true"], varlog_files=backups)
                self.assertEqual(r.status, 0, r.stderr)
                left = sorted(name for name in r.log_stat if name.startswith("vornex-"))
                self.assertEqual(left, left_expected)
                self.assertEqual("vornex.log" in r.log_stat, level == "debug")


if __name__ == "__main__":
    unittest.main()
