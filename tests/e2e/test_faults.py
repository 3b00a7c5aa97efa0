"""Faults around a whole run: the container or the engine gone in the middle
of it, an engine that answers one byte at a time or with one huge frame, a
log directory that is full or cannot be written, standard streams closed at
start or closed by their reader, and command lines that are huge or not
UTF-8.  Each case checks the outcome the launcher defines for it, that the
console is back in its modes after a run on a terminal, and that every byte
the command wrote before the fault reached the console."""

import contextlib
import hashlib
import io
import json
import os
import signal
import struct
import tempfile
import threading
import time
import unittest
import warnings

import engine as engine_control
from fixture import (SANITIZER_VARIABLES, ContainerTestCase, FakeEngine, engine_container,
                     frame, fresh_pty_attributes, parse_lines, run_against, run_launcher,
                     running_engine, start_launcher)
from engine import default_state_dir

SIZE = (24, 80)
BLOCK = 4_000_000
# Writes a block, says so in a file only the test looks at, then waits for
# the fault: once the file exists the block is on its way to the console.
WRITE_THEN_WAIT = (f"head -c {BLOCK} /dev/zero | tr '\\0' x; echo END; "
                   "touch /tmp/written; sleep 1000")
COMPLAINT = b"vornex: could not write event: "


def expected_block(tty):
    # The container's pty turns the newline into CR LF; raw mode on ours
    # leaves every byte as it came.
    return b"x" * BLOCK + (b"END\r\n" if tty else b"END\n")


def wait_until_written(engine, container, timeout_s=60):
    deadline = time.monotonic() + timeout_s
    while engine.docker("exec", container.name, "test", "-e", "/tmp/written",
                        check=False).returncode:
        if time.monotonic() > deadline:
            raise AssertionError("the command did not write its block in time")
        time.sleep(0.05)


UNKNOWN_STATUS = "The command's exit status is unknown: it may still run"


def without_time(lines):
    return [{k: v for k, v in line.items() if k != "time"} for line in lines]


class RunInterruptedTest(unittest.TestCase):
    """A real engine that loses the container or stops while a command runs."""

    def check_block_arrived(self, r, tty):
        self.assertEqual(len(r.stdout), len(expected_block(tty)), r.stdout[-200:])
        self.assertEqual(r.stdout, expected_block(tty))
        if tty:
            self.assertEqual(r.tty_attributes, fresh_pty_attributes(), "console restored")

    def test_container_removed_mid_run(self):
        # The engine ends the stream in order when the command is killed, so
        # the launcher reads the exec's end as the engine reports it: 137
        # (SIGKILL), or 1 without a word when the removal has already taken
        # the exec with it.  Either way at once and with the output whole.
        engine = running_engine()
        for tty in (None, SIZE):
            with self.subTest(tty=tty), engine_container() as c, \
                    start_launcher(env={"MV_CONTAINERNAME": c.short}, tty=tty, timeout_s=60,
                                   args=["sh", "-c", WRITE_THEN_WAIT]) as run:
                wait_until_written(engine, c)
                engine.docker("rm", "-f", c.name)
                r = run.wait()
                self.assertIn(r.status, (137, 1), r.stderr)
                self.check_block_arrived(r, tty)
                self.assertEqual((r.stderr, r.logs), (b"", {}))

    def test_engine_stopped_mid_run(self):
        # A private engine of this test's own, stopped in order (SIGTERM: it
        # stops its containers, then goes) or killed outright.  Either way the
        # stream ends with the engine and nothing is logged; a final
        # inspection that finds no engine is status 1.
        state = default_state_dir() + "-stopped"
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for tty in (None, SIZE):
                with self.subTest(signal=sig.name, tty=tty):
                    # The engine is this process's child for the test; its
                    # Popen object is dropped while it runs, on purpose.
                    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
                        warnings.simplefilter("ignore", ResourceWarning)
                        engine_control.start(state)
                    try:
                        engine = engine_control.Engine(state)
                        with open(engine.paths.info) as f:
                            pid = json.load(f)["pid"]
                        with engine.container(run_args=["--stop-timeout", "1"]) as c, \
                                start_launcher(env={"MV_CONTAINERNAME": c.short,
                                                    "DOCKER_HOST": engine.docker_host},
                                               tty=tty, timeout_s=60,
                                               args=["sh", "-c", WRITE_THEN_WAIT]) as run:
                            wait_until_written(engine, c)
                            # Written by the command is not yet relayed: an
                            # engine killed outright loses what it still
                            # holds.  The block is through before it stops.
                            run.read_until(b"END", timeout_s=60)
                            os.kill(pid, sig)
                            r = run.wait()
                    finally:
                        with contextlib.redirect_stdout(io.StringIO()):
                            engine_control.stop(state)
                    # A stopping engine closes its listener at once but still
                    # answers on a connection it already holds: the kept-alive
                    # one may yet bring the exit code of the stopped command.
                    self.assertIn(r.status, (1, 137) if sig == signal.SIGTERM else (1,),
                                  r.stderr)
                    # An engine that can no longer say how the command ended
                    # is reported; one that still brought the code is not.
                    lines = parse_lines(r.logs.get("vornex.log", b""))
                    if r.status == 137:
                        self.assertEqual(lines, [])
                    else:
                        self.assertEqual([(line["level"], line["message"]) for line in lines],
                                         [("error", UNKNOWN_STATUS)], r.logs)
                    shown = r.logs.get("vornex.log", b"")
                    if tty:
                        r.stdout = r.stdout.replace(shown.replace(b"\n", b"\r\n"), b"")
                    else:
                        self.assertEqual(r.stderr, shown)
                    self.check_block_arrived(r, tty)


class DribblingConnection:
    """A socket whose answers leave one byte at a time, a pause between bytes,
    so that every read of the launcher finds a piece of a head or a frame."""

    def __init__(self, conn):
        self._conn = conn

    def sendall(self, data):
        for i in range(len(data)):
            self._conn.sendall(data[i:i + 1])
            time.sleep(0.0002)

    def __getattr__(self, name):
        return getattr(self._conn, name)


class DribblingEngine(FakeEngine):
    def _serve(self, conn):
        super()._serve(DribblingConnection(conn))


class OddAnswersTest(unittest.TestCase):
    def test_answers_one_byte_at_a_time(self):
        out = [b"first\n", b"", bytes(range(256)), b"\n" * 3, b"last"]
        err = [b"e1\n", b"e\xff2\n"]
        frames = [frame(1, out[0]), frame(2, err[0]), frame(1, out[1]), frame(1, out[2]),
                  frame(2, err[1]), frame(1, out[3]), frame(1, out[4])]
        raw = b"tty\r\n" + bytes(range(256))
        for tty, script in ((None, frames), (SIZE, [raw])):
            with self.subTest(tty=tty), DribblingEngine() as fake:
                fake.happy_path(exit_code=9, output=script)
                # At level debug the log lines come with the answers, and
                # on a terminal they would mix with the output.
                # The input stays open, so the only line of the pump is
                # the end of the output.
                r = run_against(fake, tty=tty, env={"MV_LOG_LEVEL": "warn" if tty else "debug"},
                                stdin=None)
                self.assertEqual(r.status, 9, r.stderr + r.stdout[-300:])
                if tty:
                    self.assertEqual(r.stdout, raw)
                    self.assertEqual(r.tty_attributes, fresh_pty_attributes())
                else:
                    self.assertEqual(r.stdout, b"".join(out))
                    log = r.logs["vornex.log"]
                    self.assertEqual([(line.get("message"), line.get("from"), line.get("to"))
                                      for line in parse_lines(log)],
                                     [("vornex", None, None), (None, None, None),
                                      (None, None, None), ("[hijack] End of stdout", None, None),
                                      ("[pump] output", "copying", "ended"),
                                      ("[pump] output", "ended", "taken")])
                    rest = r.stderr
                    for line in log.splitlines(keepends=True):
                        self.assertIn(line, rest)
                        rest = rest.replace(line, b"", 1)
                    self.assertEqual(rest, b"".join(err), "the error bytes and the log lines")
                # A TTY run also resizes: at API 1.41 once beside the start
                # and once after it.  The exec is inspected for its exit
                # code, and once more when the proof of the command's process
                # asked before the stream ended (its first question waits a
                # few milliseconds, which a dribbled answer may or may not
                # outlast).
                resizes = [q for q in fake.requests if q.path.endswith("/resize")]
                inspections = [q for q in fake.requests
                               if q.method == "GET" and "/exec/" in q.path]
                self.assertIn(len(inspections), (1, 2), fake.requests)
                self.assertEqual(len(fake.requests) - len(resizes) - len(inspections), 5,
                                 fake.requests)
                self.assertEqual(bool(resizes), bool(tty), fake.requests)

    def test_one_64_mib_frame(self):
        data = os.urandom(64 << 20)
        with FakeEngine() as fake:
            fake.happy_path(exit_code=4, output=[frame(2, b"before\n"), frame(1, data),
                                                 frame(2, b"after\n")])
            r = run_against(fake, timeout_s=120)
        self.assertEqual(r.status, 4, r.stderr[-500:])
        self.assertEqual(len(r.stdout), len(data))
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(data).hexdigest())
        self.assertEqual(r.stderr, b"before\nafter\n")


    def test_one_1_gib_frame_streams_through_in_little_memory(self):
        # The payload is written as it arrives, never held whole: the
        # launcher's peak resident memory stays small.  Its standard output is
        # a FIFO that the test hashes as it reads, so nothing holds the GiB.
        block = 1 << 20
        seed = os.urandom(block)

        def piece(i):  # each MiB differs, so a reordering would show
            return i.to_bytes(4, "big") + seed[4:]

        def send(conn):
            conn.sendall(frame(2, b"before\n"))
            conn.sendall(struct.pack(">BxxxI", 1, 1024 * block))
            for i in range(1024):
                conn.sendall(piece(i))
            conn.sendall(frame(2, b"after\n"))

        expected = hashlib.sha256()
        for i in range(1024):
            expected.update(piece(i))
        with tempfile.TemporaryDirectory() as tmp, FakeEngine() as fake:
            fifo = os.path.join(tmp, "out")
            os.mkfifo(fifo)
            os.chmod(tmp, 0o755)
            got = {"hash": hashlib.sha256(), "size": 0}

            def drain():
                with open(fifo, "rb") as f:
                    while chunk := f.read(1 << 20):
                        got["hash"].update(chunk)
                        got["size"] += len(chunk)

            reader = threading.Thread(target=drain, daemon=True)
            reader.start()
            fake.happy_path(exit_code=4, output=[send])
            r = run_against(fake, timeout_s=240, binary="/bin/sh",
                              args=["-c", 'exec "$0" > "$1"', os.environ["VORNEX_BIN"], fifo])
            reader.join(30)
        self.assertEqual(r.status, 4, r.stderr[-500:])
        self.assertEqual(r.stderr, b"before\nafter\n")
        self.assertEqual(got["size"], 1024 * block)
        self.assertEqual(got["hash"].hexdigest(), expected.hexdigest())
        if not any(key in os.environ for key in SANITIZER_VARIABLES):
            # (A sanitizer's shadow memory alone is larger.)
            self.assertLess(r.max_rss_kib, 16 * 1024, "peak resident memory in KiB")


class HeldBodyTest(unittest.TestCase):
    CAP = 64 << 20

    def test_bodies_beyond_the_cap_are_refused_within_it(self):
        # The container listing is held whole, so its body is capped; the cap
        # must hold in resident memory too, whatever says where the body ends.
        block = b" " * (1 << 20)

        def endless(head, piece):
            def send(conn):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + head +
                             b"\r\n")
                with contextlib.suppress(OSError):
                    while True:
                        conn.sendall(piece)
            return send

        def announced(conn):  # the cap exactly: held, then found not to be JSON
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % self.CAP)
            for _ in range(self.CAP // len(block)):
                conn.sendall(block)

        cases = [  # kind, answer, text in the fatal line's error
            ("chunked", endless(b"Transfer-Encoding: chunked\r\n",
                                b"%x\r\n%s\r\n" % (len(block), block)), "too large to hold"),
            ("until close", endless(b"Connection: close\r\n", block), "too large to hold"),
            ("Content-Length", announced, ""),
        ]
        peaks = {}
        for kind, answer, error in cases:
            with self.subTest(kind=kind), FakeEngine() as fake:
                fake.happy_path()
                fake.route("GET", r"/v1\.41/containers/json", raw=answer)
                r = run_against(fake, timeout_s=120)
                self.assertEqual(r.status, 1, r.stderr[-500:])
                lines = r.stderr_lines()
                self.assertEqual([line["level"] for line in lines], ["fatal"], r.stderr[-500:])
                self.assertIn(error, lines[0]["error"])
                peaks[kind] = r.max_rss_kib
        if not any(key in os.environ for key in SANITIZER_VARIABLES):
            # (A sanitizer's shadow memory alone is larger.)  The margin is the
            # launcher's own few MiB and one read's worth of buffers.
            for kind, peak in peaks.items():
                self.assertLess(peak, (self.CAP >> 10) + 16 * 1024,
                                f"{kind}: peak resident memory in KiB, {peaks}")


class LogFaultsTest(unittest.TestCase):
    """The log file cannot take the lines: the run goes on, every line still
    reaches standard error, each followed by the complaint."""

    def run_fake(self, fake, env=None, **kwargs):
        # The input stays open: its end would be logged by a task that the
        # exit does not wait for, so that line and its complaint may or may
        # not make it.
        return run_against(fake, env={"MV_LOG_LEVEL": "debug", **(env or {})}, stdin=None,
                           **kwargs)

    def check_complaints(self, stderr, reason):
        """Standard error holds whole JSON lines and as many complaints, each
        naming `reason`; returns the JSON lines.  (Two lines finished at the
        same moment may reach standard error before either complaint.)"""
        raw = stderr.splitlines()
        complaints = [line for line in raw if line.startswith(COMPLAINT)]
        lines = [json.loads(line) for line in raw if not line.startswith(COMPLAINT)]
        self.assertTrue(raw and not raw[0].startswith(COMPLAINT), stderr)
        self.assertEqual(len(complaints), len(lines), stderr)
        for complaint in complaints:
            self.assertIn(reason, complaint)
        return lines

    def test_full_log_disk(self):
        # A one-page tmpfs taken by another file: not a byte of a line fits.
        full = dict(varlog_size=4096, varlog_files={"filler": b"f" * 4096})
        for exit_code, listed in ((3, None), (1, [])):
            with self.subTest(exit_code=exit_code), FakeEngine() as fake:
                fake.happy_path(exit_code=3, output=[frame(1, b"out\n")])
                if listed is not None:
                    fake.route("GET", r"/v[\d.]+/containers/json", body=listed)
                r = self.run_fake(fake, **full)
                self.assertEqual(r.status, exit_code, r.stderr)
                lines = self.check_complaints(
                    r.stderr, b"write /var/log/vornex.log: no space left on device")
                self.assertEqual(r.logs.get("vornex.log"), b"")
                if listed is None:
                    self.assertEqual(r.stdout, b"out\n")
                    self.assertEqual([line.get("message") for line in lines],
                                     ["vornex", None, None, "[hijack] End of stdout",
                                      "[pump] output", "[pump] output"])
                else:
                    self.assertEqual(lines[-1]["level"], "fatal")
                    self.assertEqual(lines[-1]["message"], "Container web is not running")

    def test_unwritable_log_directory(self):
        existing = {"vornex.log": b'{"level":"warn","message":"old"}\n'}
        cases = [  # caller, /var/log read-only, files already there, reason in the complaint
            ("root", True, {}, b"open /var/log/vornex.log: read-only file system"),
            ("root", True, existing, b"rename /var/log/vornex.log /var/log/vornex-"),
            ("alice", False, {}, b"open /var/log/vornex.log: permission denied"),
            ("alice", False, existing, b"rename /var/log/vornex.log /var/log/vornex-"),
        ]
        for user, readonly, files, reason in cases:
            with self.subTest(user=user, readonly=readonly, existing=bool(files)), \
                    FakeEngine() as fake:
                fake.happy_path(exit_code=6, output=[frame(1, b"out\n")])
                r = self.run_fake(fake, user=user, varlog_readonly=readonly, varlog_files=files)
                self.assertEqual((r.status, r.stdout), (6, b"out\n"), r.stderr)
                # The launcher's version, the API version, the exec settings,
                # the output's end and the pump's two state changes it makes.
                self.assertEqual(len(self.check_complaints(r.stderr, reason)), 6)
                self.assertEqual(r.logs, files, "the old file is left as it was")


    def test_line_cut_by_a_full_log_disk(self):
        # One free page and a 12 KiB line: the write stops where the disk is
        # full, and the part that was written stays in the file, cut.  The
        # line itself reaches standard error whole.
        with FakeEngine() as fake:
            fake.happy_path(exit_code=6, output=[frame(1, b"out\n")])
            r = self.run_fake(fake, args=["x" * 60] * 200, varlog_size=8192,
                              varlog_files={"filler": b"f" * 4096})
        self.assertEqual((r.status, r.stdout), (6, b"out\n"), r.stderr[-500:])
        # The two short version lines fit; every line after them meets the
        # full disk.
        raw = r.stderr.splitlines(keepends=True)
        lines = [line for line in raw if not line.startswith(COMPLAINT)]
        complaints = [line for line in raw if line.startswith(COMPLAINT)]
        self.assertEqual(len(complaints), len(lines) - 2, r.stderr[-500:])
        for complaint in complaints:
            self.assertIn(b"write /var/log/vornex.log: no space left", complaint)
        self.assertIn(b'"version"', lines[0])
        self.assertIn(b'"api-version"', lines[1])
        self.assertIn(b'"exec-config"', lines[2])
        self.assertEqual(r.logs["vornex.log"], (lines[0] + lines[1] + lines[2])[:4096])


class StandardStreamsTest(ContainerTestCase):
    def run_in(self, shell, args, env=None, **kwargs):
        """The launcher started by `shell` (a bash script that gets the
        launcher as $0 and the command as its arguments)."""
        return run_launcher(env={"MV_CONTAINERNAME": self.c.short, **(env or {})},
                            binary="/bin/bash", args=["-c", shell, os.environ["VORNEX_BIN"], *args],
                            **kwargs)

    def test_standard_descriptor_closed_at_start(self):
        # The launcher puts /dev/null on a closed descriptor, so the log file,
        # opened early at level debug, never becomes its standard output or
        # error.
        command = ["sh", "-c", "cat; echo out; echo err >&2; exit 3"]
        cases = [  # redirection, stdout, whether stderr holds the lines
            ("<&-", b"out\n", True),
            (">&-", b"", True),
            ("2>&-", b"in\nout\n", False),
        ]
        for redirection, stdout, lines_on_stderr in cases:
            with self.subTest(redirection=redirection):
                r = self.run_in(f'exec "$0" "$@" {redirection}', command,
                                env={"MV_LOG_LEVEL": "debug"}, stdin=b"in\n")
                self.assertEqual((r.status, r.stdout), (3, stdout), r.stderr)
                log = r.logs["vornex.log"]
                self.assertTrue(all(isinstance(line, dict) for line in parse_lines(log)), log)
                # The pump's state lines may or may not beat the exit.
                self.assertEqual(sorted(line["message"] for line in parse_lines(log)[3:]
                                        if not line["message"].startswith("[pump]")),
                                 ["[hijack] End of stdin", "[hijack] End of stdout"])
                if lines_on_stderr:
                    self.assertEqual(r.stderr.replace(b"err\n", b"", 1), log)
                else:
                    self.assertEqual(r.stderr, b"")

    def test_output_pipe_closed_by_its_reader(self):
        # Once `head` has gone, the launcher does not die of SIGPIPE with no
        # word: it reports the broken output and ends with status 1 (and the
        # command gets the SIGPIPE instead).
        r = self.run_in('"$0" "$@" | head -1; echo "status=${PIPESTATUS[0]}" >&2',
                        ["sh", "-c", "seq 1 10000000"], timeout_s=60)
        self.assertEqual(r.stdout, b"1\n")
        lines = parse_lines(r.stderr.rsplit(b"status=", 1)[0])
        self.assertEqual([(line["level"], line["error"], line["message"]) for line in lines],
                         [("warn", "write /dev/stdout: broken pipe", "Error receiveStdout"),
                          ("fatal", "write /dev/stdout: broken pipe", "Error hijack output")])
        self.assertTrue(r.stderr.endswith(b"status=1\n"), r.stderr)
        self.assertEqual(parse_lines(r.logs["vornex.log"]), lines)


class CommandLineTest(ContainerTestCase):
    def test_very_long_argument_lists(self):
        # 100 000 short arguments, and 15 of the longest a single argument may
        # be, which takes the launcher's own argument space close to ARG_MAX.
        cases = {"many": [str(i) for i in range(100_000)],
                 "near ARG_MAX": [chr(ord("a") + i) * 131071 for i in range(15)]}
        for name, args in cases.items():
            with self.subTest(name):
                r = run_launcher(env={"MV_CONTAINERNAME": self.c.short}, timeout_s=120,
                                 args=["sh", "-c", 'echo $#; printf "%s\\n" "$@" | md5sum', "sh",
                                       *args])
                digest = hashlib.md5("".join(a + "\n" for a in args).encode()).hexdigest()
                self.assertEqual((r.status, r.stdout, r.stderr),
                                 (0, f"{len(args)}\n{digest}  -\n".encode(), b""))

    def test_arguments_and_names_that_are_not_utf8(self):
        # The engine's request body is JSON, which holds only Unicode: each
        # byte that begins no valid sequence reaches the command as U+FFFD,
        # valid sequences unchanged, and the log shows \ufffd.  (\udcXX is
        # the byte XX.)
        args = ["a\udcffb", "\udcc3\udca9", "\udce2\udc82", "\udcc0\udcaf", "ok"]
        r = run_launcher(env={"MV_CONTAINERNAME": self.c.short, "MV_LOG_LEVEL": "debug"},
                         args=["sh", "-c", 'printf "%s|" "$@"', "sh", *args])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stdout, "a\ufffdb|\u00e9|\ufffd\ufffd|\ufffd\ufffd|ok|".encode())
        raw = r.logs["vornex.log"].splitlines()[2]
        self.assertIn(b'"a\\ufffdb","\xc3\xa9","\\ufffd\\ufffd","\\ufffd\\ufffd","ok"]', raw)

        name = "x\udcffy"
        r = run_launcher(env={"MV_CONTAINERNAME": name}, args=["true"])
        self.assertEqual(r.status, 1)
        [line] = without_time(parse_lines(r.logs["vornex.log"]))
        self.assertEqual(line, {"level": "fatal", "message": "Container x\ufffdy is not running"})
        self.assertNotIn(b"\xff", r.logs["vornex.log"])


if __name__ == "__main__":
    unittest.main()
