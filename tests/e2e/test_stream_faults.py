"""What the launcher makes of an engine that misbehaves around the exec:
refused or odd upgrades, bad frames, a stream that breaks off, an exec that
cannot be created or inspected, a container that vanished, bytes that came
with the upgrade answer, and a console that cannot take the output.  A
scripted engine plays each fault; the user must see the command's bytes that
came before it, and the report the failure tables promise."""

import os
import random
import unittest

from fake_engine import RAW_STREAM_HEAD
from fixture import (Delay, FakeEngine, WaitFor, frame, fresh_pty_attributes, parse_lines,
                     run_against)

CONTAINER = "c0ffee" * 10 + "0123"
EXEC = "e7ec" * 16
V = r"/v[\d.]+"
START = f"{V}/exec/{EXEC}/start"
INSPECT_EXEC = f"{V}/exec/{EXEC}/json"


def lines_without_time(data):
    return [{k: v for k, v in line.items() if k != "time"} for line in parse_lines(data)]


def paths(fake, method):
    return [req.path for req in fake.requests if req.method == method]


class AttachTest(unittest.TestCase):
    def test_refused_upgrade_is_fatal_before_any_output(self):
        for status, body, error in (
                (404, {"message": "No such exec instance: x"},
                 "Error response from daemon: No such exec instance: x"),
                (200, "", "unable to upgrade to tcp, received 200"),
                (500, {"message": "boom"}, "Error response from daemon: boom")):
            with self.subTest(status=status), FakeEngine() as fake:
                fake.happy_path()
                fake.route("POST", START, status=status, body=body)
                r = run_against(fake)
                self.assertEqual((r.status, r.stdout), (1, b""))
                self.assertEqual(lines_without_time(r.stderr), [{"level": "fatal", "error": error}])
                self.assertEqual(r.logs["vornex.log"], r.stderr)
                self.assertEqual(paths(fake, "GET")[-1:], [f"/v1.41/containers/{CONTAINER}/json"])

    def test_error_answer_that_closes_the_connection_is_the_engine_error_not_the_stream(self):
        # An engine that refuses the start and closes: the body is its message,
        # never the command's output, on a TTY (raw copy) or not (frames).
        body = b'{"message":"No such exec instance"}\n'
        answer = (b"HTTP/1.1 404 Not Found\r\nConnection: close\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                  + body)
        for tty in (None, (24, 80)):
            with self.subTest(tty=tty), FakeEngine() as fake:
                fake.happy_path()
                fake.route("POST", START, raw=answer)
                r = run_against(fake, tty=tty)
                self.assertEqual(r.status, 1, r.stdout + r.stderr)
                self.assertEqual(lines_without_time(r.logs["vornex.log"]), [
                    {"level": "fatal", "error": "Error response from daemon: No such exec instance"}])
                # Standard error is the terminal on a TTY run: the log line
                # is all that reached it.
                shown = r.stdout.replace(b"\r\n", b"\n") if tty else r.stderr
                self.assertEqual(shown, r.logs["vornex.log"])
                if not tty:
                    self.assertEqual(r.stdout, b"")
                self.assertEqual(paths(fake, "GET")[-1:], [f"/v1.41/containers/{CONTAINER}/json"])

    def test_connection_closing_answer_is_taken_over_whatever_its_status(self):
        with FakeEngine() as fake:
            fake.happy_path(exit_code=6)
            fake.route("POST", START, raw=b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
                       + frame(1, b"taken over\n") + frame(2, b"and err\n"))
            r = run_against(fake)
        self.assertEqual((r.status, r.stdout, r.stderr), (6, b"taken over\n", b"and err\n"))

    def test_bytes_that_came_with_the_upgrade_answer_come_first_and_in_order(self):
        rng = random.Random(4)
        frames, out, err = [], b"", b""
        for i in range(40):
            payload = os.urandom(rng.choice((1, 7, 600, 4096, 9000)))
            frames.append(frame(1 + i % 2, payload))
            if i % 2:
                err += payload
            else:
                out += payload
        with FakeEngine() as fake:
            fake.happy_path(exit_code=2)
            # One send: the head and the whole stream reach the launcher
            # together, so its first read holds frames behind the head.
            fake.route("POST", START, raw=RAW_STREAM_HEAD + b"".join(frames))
            r = run_against(fake)
        self.assertEqual(r.status, 2, r.stderr[-500:])
        self.assertEqual(r.stdout, out)
        self.assertEqual(r.stderr, err)

    def test_bytes_with_the_upgrade_answer_on_a_tty(self):
        data = bytes(range(256)) * 64
        with FakeEngine() as fake:
            fake.happy_path(exit_code=3)
            fake.route("POST", START, raw=RAW_STREAM_HEAD + b"first|" + data)
            r = run_against(fake, tty=(24, 80))
        self.assertEqual(r.status, 3, r.stdout[-500:])
        # Raw mode turns the output processing off: every byte as sent.
        self.assertEqual(r.stdout, b"first|" + data)


class PipedInputOnTerminalTest(unittest.TestCase):
    def test_piped_bytes_go_unchanged_without_a_tty_and_end_with_the_half_close(self):
        # Output on a terminal, input a pipe: no TTY, so no detach keys and no
        # end-of-file character; the input ends as the half-close, and the
        # connection stays open for the output.
        data = b"piped\x10\x11x\x04\x03y\n"
        with FakeEngine() as fake:
            stream = fake.happy_path(exit_code=4, output=[WaitFor(data), frame(1, b"out\n")])
            r = run_against(fake, tty=(24, 80), stdin_pipe=True, stdin=data)
        self.assertEqual(r.status, 4, r.stdout)
        self.assertEqual(stream.received, data)
        self.assertTrue(stream.client_closed.is_set())
        self.assertEqual(r.stdout, b"out\r\n")
        self.assertEqual(fake.wait_for("POST", START).json(), {"Detach": False, "Tty": False})
        self.assertFalse([p for p in paths(fake, "POST") if p.endswith("/resize")])


class FrameTest(unittest.TestCase):
    def test_bad_frames_are_fatal_after_everything_before_them(self):
        cases = [
            (b"\x07\x00\x00\x00\x00\x00\x00\x01x", "Unrecognized input header: 7"),
            (frame(3, b"exec failed: no such file"),
             "error from daemon in stream: exec failed: no such file"),
        ]
        big = os.urandom(100_000)  # bigger than the work buffer, written at once
        for bad, error in cases:
            with self.subTest(error=error), FakeEngine() as fake:
                fake.happy_path(output=[frame(1, b"one\n"), frame(2, b"err\n"), frame(0, big),
                                        bad + frame(1, b"never")])
                r = run_against(fake)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.stdout, b"one\n" + big)
                self.assertTrue(r.stderr.startswith(b"err\n"), r.stderr[:200])
                self.assertEqual(lines_without_time(r.stderr[4:]), [
                    {"level": "warn", "error": error, "message": "Error receiveStdout"},
                    {"level": "fatal", "error": error, "message": "Error hijack output"}])
                # Looks for the command only (its proof as it starts, and
                # the hang-up should it still run); no exit code is waited
                # for after a fatal report.
                gets = paths(fake, "GET")
                after = gets[gets.index(f"/v1.41/containers/{CONTAINER}/json") + 1:]
                self.assertTrue(after, gets)
                self.assertEqual(set(after), {f"/v1.41/exec/{EXEC}/json"}, gets)

    def test_stream_that_breaks_off_ends_with_the_exit_code(self):
        whole = frame(1, b"whole\n") + frame(2, b"e\n")
        for cut in (b"", frame(1, b"partial")[:5], frame(1, b"partial")[:10]):
            for end in ("close", "drop"):
                with self.subTest(cut=cut, end=end), FakeEngine() as fake:
                    fake.happy_path(exit_code=5, output=[whole, cut], end=end)
                    r = run_against(fake)
                    self.assertEqual((r.status, r.stdout, r.stderr), (5, b"whole\n", b"e\n"))
                    self.assertEqual(r.logs, {})

    def test_stream_reset_over_tcp_is_a_read_error(self):
        # Unlike an orderly end, a reset is no end of the output at all.
        for tty in (None, (24, 80)):
            with self.subTest(tty=tty), FakeEngine(tcp=True) as fake:
                # The reset comes after the proof's first question (12 ms in).
                fake.happy_path(exit_code=5,
                                output=[b"whole\n" if tty else frame(1, b"whole\n"), Delay(0.2)],
                                end="drop")
                r = run_against(fake, tty=tty)
                self.assertEqual(r.status, 1)
                self.assertTrue(r.stdout.startswith(b"whole\n"), r.stdout)
                last = lines_without_time(r.logs["vornex.log"])[-1]
                self.assertEqual((last["level"], last["message"]), ("fatal", "Error hijack output"))
                self.assertIn("connection reset by peer", last["error"])
                # The proof's look as the command starts, and one for the
                # hang-up; no exit code.
                self.assertEqual(len([p for p in paths(fake, "GET") if p.endswith(f"{EXEC}/json")]),
                                 2, "looks for the command, no exit code")
                if tty:
                    self.assertEqual(r.tty_attributes, fresh_pty_attributes(), "console restored")

    def test_engine_gone_while_input_is_still_being_sent(self):
        # Writing into the dead connection must neither kill the launcher
        # (SIGPIPE) nor decide the run: the output's orderly end does.
        with FakeEngine() as fake:
            fake.happy_path(exit_code=5, output=[frame(1, b"early\n"), Delay(0.2)], end="drop")
            r = run_against(fake, stdin=os.urandom(32 << 20))
        self.assertEqual((r.status, r.stdout), (5, b"early\n"), r.stderr)
        self.assertEqual({line["level"] for line in parse_lines(r.stderr)} - {"warn"}, set(),
                         r.stderr)

    def test_failed_final_inspection_is_status_1_and_said(self):
        # An engine that cannot say how the command ended: status 1, and a
        # line that says why and that the command may still run.
        for answer, cause in (({"status": 500, "body": {"message": "boom"}}, "boom"),
                              ({"status": 404, "body": {"message": "No such exec instance"}},
                               "No such exec instance"),
                              ({"drop": True}, "")):
            with self.subTest(answer=answer), FakeEngine() as fake:
                fake.happy_path(exit_code=0, output=[frame(1, b"done\n")])
                fake.route("GET", INSPECT_EXEC, **answer)
                r = run_against(fake)
                self.assertEqual((r.status, r.stdout), (1, b"done\n"))
                lines = r.stderr_lines()
                self.assertEqual([(line["level"], line["message"]) for line in lines],
                                 [("error", "The command's exit status is unknown: it may still run")])
                self.assertIn(cause, lines[0]["error"])
                self.assertEqual(r.logs["vornex.log"], r.stderr)


    def test_ended_exec_without_a_code_a_process_can_have_is_status_1(self):
        # Only 0 to 255 is an exit code; none at all, or a number no
        # process exits with, is no success.
        cases = [("null", {"ExitCode": None}, 1), ("missing", {}, 1), ("256", {"ExitCode": 256}, 1),
                 ("-1", {"ExitCode": -1}, 1), ("1e300", {"ExitCode": 1e300}, 1),
                 ("2**70", {"ExitCode": 2 ** 70}, 1), ("3.5", {"ExitCode": 3.5}, 1),
                 ("255", {"ExitCode": 255}, 255), ("3.0", {"ExitCode": 3.0}, 3)]
        for name, fields, status in cases:
            with self.subTest(name), FakeEngine() as fake:
                fake.happy_path(output=[frame(1, b"done\n")])
                fake.route("GET", INSPECT_EXEC, body={"ID": EXEC, "Running": False, "Pid": 7,
                                                      **fields})
                r = run_against(fake)
                self.assertEqual((r.status, r.stdout), (status, b"done\n"))
                # A code that cannot be had is said, never passed off silently.
                said = [(line["level"], line["message"]) for line in r.stderr_lines()]
                self.assertEqual(said, [] if status != 1 else
                                 [("error", "The command's exit status is unknown: it may still run")])
                self.assertEqual(r.logs.get("vornex.log", b""), r.stderr)


class ExecSetUpTest(unittest.TestCase):
    def test_exec_creation_refused(self):
        message = f"Container {CONTAINER} is paused, unpause the container before exec"
        for level in ("warn", "debug"):
            with self.subTest(level=level), FakeEngine() as fake:
                fake.happy_path()
                fake.route("POST", f"{V}/containers/{CONTAINER}/exec", status=409,
                           body={"message": message})
                r = run_against(fake, env={"MV_LOG_LEVEL": level})
                self.assertEqual((r.status, r.stdout), (1, b""))
                lines = [line for line in lines_without_time(r.stderr) if "exec-config" not in line
                         and "api-version" not in line and "version" not in line]
                if level == "debug":
                    first = lines.pop(0)
                    self.assertEqual((first["level"], list(first)), ("debug", ["level", "error"]))
                    self.assertIn(message, first["error"])
                self.assertEqual(lines, [{"level": "fatal", "message": "exec ID is empty"}])
                self.assertFalse([p for p in paths(fake, "POST") if p.endswith("/start")])

    def test_container_removed_after_selection(self):
        message = f"No such container: {CONTAINER}"
        with FakeEngine() as fake:
            fake.happy_path()
            fake.route("GET", f"{V}/containers/{CONTAINER}/json", status=404,
                       body={"message": message})
            r = run_against(fake)
        self.assertEqual(r.status, 1)
        [line] = lines_without_time(r.stderr)
        self.assertEqual((line["level"], list(line)), ("fatal", ["level", "error"]))
        self.assertIn(message, line["error"])
        self.assertEqual(paths(fake, "POST"), [], "no exec is created")


class ConsoleOutputTest(unittest.TestCase):
    def test_output_that_cannot_be_written_is_fatal(self):
        # Standard output on /dev/full: not a terminal, so no TTY, and every
        # write fails.  A shell in the sandbox sets it up and becomes the
        # launcher.
        with FakeEngine() as fake:
            fake.happy_path(output=[frame(2, b"err first\n"), frame(1, b"lost")])
            r = run_against(fake, binary="/bin/sh",
                    args=["-c", 'exec "$0" >/dev/full', os.environ["VORNEX_BIN"]])
        self.assertEqual(r.status, 1, r.stderr)
        self.assertTrue(r.stderr.startswith(b"err first\n"), r.stderr)
        error = "write /dev/stdout: no space left on device"
        self.assertEqual(lines_without_time(r.stderr[len(b"err first\n"):]), [
            {"level": "warn", "error": error, "message": "Error receiveStdout"},
            {"level": "fatal", "error": error, "message": "Error hijack output"}])


if __name__ == "__main__":
    unittest.main()
