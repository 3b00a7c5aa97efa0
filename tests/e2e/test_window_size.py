"""The container-side TTY follows the console window: the size a command
finds once it is running, a window change during the run, and against a
scripted engine the requests themselves: their sizes, the retries of a
refused first resize, and how a burst of window changes is paced."""

import os
import re
import signal
import time
import unittest

from fixture import (ContainerTestCase, FakeEngine, WaitFor, exit_delay_s, start_launcher,
                     wait_until)

EXEC_ID = "e7ec" * 16
WARNING = "failed to resize tty, using default size"
SIZE_LINE = re.compile(rb"^(\d+) (\d+)\r?$", re.MULTILINE)


def sizes_in(output):
    return [(int(r), int(c)) for r, c in SIZE_LINE.findall(output)]


def resize_requests(fake):
    return [r for r in fake.requests if r.method == "POST" and r.path.endswith("/resize")]


def requested_size(request):
    return int(request.query["h"][0]), int(request.query["w"][0])


def change_window_until(run, sizes, seen, timeout_s=3):
    """Sets the pty to each size in turn until seen() holds.  The launcher
    follows window changes only once its first resize is done, so a change
    made just before that is lost by design; the next one must count."""
    for rows, cols in sizes:
        run.resize(rows, cols)
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if seen():
                return rows, cols
            time.sleep(0.02)
    raise AssertionError("no window change was followed")


class RealEngineWindowSizeTest(ContainerTestCase):
    def start(self, tty, args=(), **kwargs):
        return start_launcher(tty=tty, env={"MV_CONTAINERNAME": self.c.short}, args=list(args),
                              **kwargs)

    def test_the_first_size_the_shell_sees_is_the_console_size(self):
        # Every run has a window of its own size, so a size left over from
        # an earlier run, or the engine's default, cannot pass for it.
        for i in range(20):
            rows, cols = 21 + i, 67 + 3 * i
            with self.subTest(size=(rows, cols)), self.start((rows, cols)) as run:
                run.read_until(b"# ")
                # Typed at once; under ThreadSanitizer, whose launcher is many
                # times slower in everything, at the pace of a quick typist.
                time.sleep(0.2 * exit_delay_s())
                run.write(b"stty size; exit 0\n")
                r = run.wait()
                self.assertEqual(r.status, 0, r.stdout)
                self.assertEqual(sizes_in(r.stdout), [(rows, cols)], r.stdout)

    def test_a_command_that_waits_a_moment_sees_the_console_size(self):
        # Without a shell in between: the first resize is made right after
        # the attach, so a short pause is all a command needs.  (One that asks
        # in its very first milliseconds races the resize; see the README.)
        for i in range(5):
            rows, cols = 33 + i, 101 + i
            with self.subTest(size=(rows, cols)), \
                    self.start((rows, cols), ["sh", "-c", "sleep 0.3; stty size"]) as run:
                r = run.wait()
                self.assertEqual((r.status, sizes_in(r.stdout)), (0, [(rows, cols)]), r.stdout)

    def test_window_changes_during_the_run_are_seen_inside(self):
        script = 'trap "stty size" WINCH; echo ready; while :; do sleep 0.05; done'
        with self.start((24, 80), ["sh", "-c", script]) as run:
            run.read_until(b"ready")
            time.sleep(0.3)
            first = change_window_until(
                run, [(50, 132), (51, 133), (52, 134)],
                lambda: any(s[0] >= 50 for s in sizes_in(run.output())))
            self.assertIn(first, sizes_in(run.output()))
            # Once followed, every later change arrives, smaller ones too.
            for rows, cols in ((20, 60), (45, 200)):
                run.resize(rows, cols)
                run.read_until(f"{rows} {cols}".encode())
            self.assertIsNone(run._proc.poll(), "the launcher ended during the run")
            run.signal(signal.SIGTERM)
            self.assertEqual(run.wait().status, 1)


class FakeEngineWindowSizeTest(unittest.TestCase):
    """The launcher on a pty against a scripted engine.  The attached stream
    stays open until the test types "q", so the requests can be watched
    while the run goes on; pid 0 keeps the signal relay from signalling."""

    def start(self, fake, tty, resize=None, level="debug", api_version="1.43", start_delay_s=0,
              **kwargs):
        """`resize`: how the engine answers resizes (fake.route arguments).
        The engine speaks `api_version`: from 1.42 on an exec is created with
        its size, so the resizes seen are those that follow the start."""
        stream = fake.happy_path(exec_id=EXEC_ID, pid=0, output=[WaitFor(b"q", timeout_s=60)])
        fake.route("GET", r"/_ping", body="OK",
                   headers={"Content-Type": "text/plain", "Api-Version": api_version})
        if start_delay_s:
            fake.route("POST", rf"/v[\d.]+/exec/{EXEC_ID}/start", upgrade=stream,
                       delay_s=start_delay_s)
        if resize is not None:
            fake.route("POST", rf"/v[\d.]+/exec/{EXEC_ID}/resize", **resize)
        env = {"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url, "MV_LOG_LEVEL": level}
        env.update(kwargs.pop("env", {}))
        return start_launcher(tty=tty, env=env, **kwargs)

    def finish(self, run):
        run.write(b"q")
        r = run.wait()
        self.assertEqual(r.status, 0, r.stdout)
        return r

    @staticmethod
    def log_messages(r, level):
        return [line for line in r.log_lines()
                if isinstance(line, dict) and line.get("level") == level]

    def resize_warnings(self, r):
        return [w for w in self.log_messages(r, "warn") if w.get("message") == WARNING]

    def test_first_size_goes_out_as_the_console_reports_it(self):
        # Only 0 x 0 means "no size"; a window with one zero side is sent
        # as it is.
        cases = [((24, 80), [(24, 80)]), ((0, 80), [(0, 80)]), ((40, 0), [(40, 0)]),
                 ((0, 0), [])]
        for tty, expected in cases:
            with self.subTest(tty=tty), FakeEngine() as fake:
                with self.start(fake, tty) as run:
                    fake.wait_for("POST", rf"/v[\d.]+/exec/{EXEC_ID}/start")
                    if expected:
                        wait_until(lambda: resize_requests(fake), what="the first resize")
                    else:
                        time.sleep(0.5)
                    r = self.finish(run)
                resizes = resize_requests(fake)
                self.assertEqual([requested_size(q) for q in resizes], expected)
                for q in resizes:
                    self.assertEqual((q.path, q.body), (f"/v1.43/exec/{EXEC_ID}/resize", b""))
                self.assertEqual(self.resize_warnings(r), [])

    def test_a_refused_first_resize_is_tried_again(self):
        answers = iter([dict(status=500, body={"message": "exec not running yet"})])

        with FakeEngine() as fake:
            refuse_once = dict(handler=lambda req: next(answers, dict(status=201, body="")))
            with self.start(fake, (30, 90), resize=refuse_once) as run:
                wait_until(lambda: len(resize_requests(fake)) >= 2, what="the retry")
                time.sleep(0.3)  # room for a wrong third request
                r = self.finish(run)
        first, second, *rest = resize_requests(fake)
        self.assertEqual(rest, [])
        self.assertEqual([requested_size(first), requested_size(second)], [(30, 90), (30, 90)])
        # The retry waits 10 ms after the refusal; only a lower bound is
        # safe on a busy machine.
        self.assertGreaterEqual(second.time - first.time, 0.009)
        debug = [m for m in self.log_messages(r, "debug") if m.get("message") == "Error resize"]
        self.assertEqual(len(debug), 1, r.logs)
        self.assertIn("exec not running yet", debug[0]["error"])
        self.assertEqual(self.resize_warnings(r), [])

    def test_every_resize_refused_gives_six_requests_and_one_warning(self):
        for level in ("debug", None):
            with self.subTest(level=level), FakeEngine() as fake:
                refuse = dict(status=409, body={"message": "no resize for you"})
                with self.start(fake, (30, 90), resize=refuse, level=level) as run:
                    run.read_until(WARNING.encode())
                    time.sleep(0.3)  # room for a wrong seventh request
                    self.assertIsNone(run._proc.poll(), "the run did not go on")
                    r = self.finish(run)
                resizes = resize_requests(fake)
                self.assertEqual(len(resizes), 6)
                self.assertEqual({requested_size(q) for q in resizes}, {(30, 90)})
                gaps = [b.time - a.time for a, b in zip(resizes, resizes[1:])]
                self.assertTrue(all(g >= 0.009 for g in gaps), gaps)
                warn = self.resize_warnings(r)
                self.assertEqual(len(warn), 1, r.logs)
                self.assertIn("no resize for you", warn[0]["error"])
                debug = [m for m in self.log_messages(r, "debug")
                         if m.get("message") == "Error resize"]
                self.assertEqual(len(debug), 6 if level == "debug" else 0)

    def test_no_resize_unless_both_console_streams_are_terminals(self):
        # Output on a pipe: no TTY at all.  Input on a pipe: a TTY, but no
        # console window to follow.  Either way window changes send nothing.
        launcher = os.environ["VORNEX_BIN"]
        cases = {"stdout a pipe": '"$0" "$@" | cat', "stdin a pipe": 'sleep 30 | "$0" "$@"'}
        for name, script in cases.items():
            with self.subTest(name), FakeEngine() as fake:
                fake.happy_path(exec_id=EXEC_ID, pid=0, output=[], end="hold")
                env = {"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url}
                with start_launcher(tty=(24, 80), env=env, binary="/bin/sh",
                                    args=["-c", script, launcher]) as run:
                    fake.wait_for("POST", rf"/v[\d.]+/exec/{EXEC_ID}/start")
                    time.sleep(0.3)
                    for rows, cols in ((30, 90), (31, 91)):
                        run.resize(rows, cols)
                        time.sleep(0.2)
                    self.assertEqual(resize_requests(fake), [])
                    self.assertIsNone(run._proc.poll(), "the launcher ended early")

    def test_without_a_size_at_creation_a_resize_goes_out_beside_the_start(self):
        # An engine before 1.42 creates the exec without a size; a resize sent
        # while the start request is under way lets the engine give the
        # command its size from the start.  From 1.42 on the size is in the
        # create request and the first resize follows the start.
        for version, early in (("1.41", True), ("1.43", False)):
            with self.subTest(version=version), FakeEngine() as fake:
                with self.start(fake, (24, 80), api_version=version, start_delay_s=1.0) as run:
                    start = fake.wait_for("POST", rf"/v[\d.]+/exec/{EXEC_ID}/start")
                    wait_until(lambda: resize_requests(fake), what="a resize")
                    r = self.finish(run)
                create = fake.wait_for("POST", r"/v[\d.]+/containers/.*/exec")
                first = resize_requests(fake)[0]
                self.assertEqual(requested_size(first), (24, 80))
                self.assertEqual(first.time - start.time < 0.5, early, (first.time, start.time))
                self.assertEqual(b'"ConsoleSize":[24,80]' in create.body, not early)
                self.assertEqual(self.resize_warnings(r), [])

    def test_a_burst_of_window_changes_leads_to_one_more_request(self):
        # The engine takes a second to answer each resize after the first;
        # window changes during one such answer are folded into one request,
        # which carries the size the window has when it is made.
        with FakeEngine() as fake:
            def answer(req):
                return dict(status=201, body="", delay_s=0 if len(resize_requests(fake)) == 1 else 1.0)

            with self.start(fake, (24, 80), resize=dict(handler=answer)) as run:
                wait_until(lambda: resize_requests(fake), what="the first resize")
                time.sleep(0.3)
                change_window_until(run, [(30, 90), (31, 91), (32, 92)],
                                    lambda: len(resize_requests(fake)) >= 2)
                under_way = len(resize_requests(fake))
                for rows, cols in ((40, 100), (41, 101), (42, 102), (43, 103), (44, 104)):
                    run.resize(rows, cols)
                    time.sleep(0.02)
                wait_until(lambda: len(resize_requests(fake)) > under_way, what="the follow-up")
                time.sleep(2.5)  # the follow-up's own answer, and room for a wrong extra one
                r = self.finish(run)
        sizes = [requested_size(q) for q in resize_requests(fake)]
        self.assertEqual(len(sizes), under_way + 1, sizes)
        self.assertEqual(sizes[0], (24, 80))
        self.assertEqual(sizes[-1], (44, 104))
        self.assertEqual(self.resize_warnings(r), [])


if __name__ == "__main__":
    unittest.main()
