"""Runs on a terminal against a real container: raw mode while the command
runs and the exact previous modes afterwards, NORAW, the detach keys and
their near misses, a SIGINT from elsewhere, and standard output a terminal
while standard input is a pipe (no TTY then: the bytes are data)."""

import hashlib
import os
import signal
import termios
import time
import unittest

from fixture import (ContainerTestCase, assert_nothing_logged_but_a_late_resize,
                     fresh_pty_attributes, run_launcher, running_engine, start_launcher)

IFLAG, OFLAG, CFLAG, LFLAG, CC = 0, 1, 2, 3, 6
SIZE = (24, 80)


def is_raw(attrs):
    return (not attrs[IFLAG] & (termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP
                                | termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON)
            and not attrs[OFLAG] & termios.OPOST
            and not attrs[LFLAG] & (termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG
                                    | termios.IEXTEN)
            and attrs[CFLAG] & termios.CSIZE == termios.CS8
            and not attrs[CFLAG] & termios.PARENB
            and attrs[CC][termios.VMIN] in (1, b"\x01")
            and attrs[CC][termios.VTIME] in (0, b"\x00"))


def fatal_detach_line(lines):
    return [{k: v for k, v in line.items() if k != "time"} for line in lines] == [
        {"level": "fatal", "error": "read escape sequence", "message": "Error hijack output"}]


class TtyTest(ContainerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.before = fresh_pty_attributes()

    def start(self, script, env=None, **kwargs):
        return start_launcher(tty=SIZE, env={"MV_CONTAINERNAME": self.c.short, **(env or {})},
                              args=["sh", "-c", script], **kwargs)

    def in_container(self, script):
        return running_engine().docker("exec", self.c.name, "sh", "-c", script).stdout

    def test_raw_mode_while_running_and_the_previous_modes_after(self):
        with self.start("echo ready; read line; echo got:$line; exit 3") as run:
            run.read_until(b"ready")
            self.assertTrue(is_raw(run.tty_attributes()), run.tty_attributes())
            # Raw: the carriage return reaches the container's own terminal,
            # which turns it into the end of the line.
            run.write(b"hello\r")
            r = run.wait()
        self.assertEqual(r.status, 3, r.stdout)
        self.assertIn(b"got:hello", r.stdout)
        self.assertEqual(r.tty_attributes, self.before)
        assert_nothing_logged_but_a_late_resize(self, r)

    def test_noraw_keeps_the_console_modes(self):
        for value in ("1", "no"):
            with self.subTest(NORAW=value), \
                    self.start("echo ready; read line; exit 5", env={"NORAW": value}) as run:
                run.read_until(b"ready")
                self.assertEqual(run.tty_attributes(), self.before)
                run.write(b"line\n")  # a cooked console hands it over at the newline
                r = run.wait()
                self.assertEqual(r.status, 5, r.stdout)
                self.assertEqual(r.tty_attributes, self.before)

    def test_detach_keys_end_the_launcher_but_not_the_command(self):
        typed = f"/tmp/typed-{os.getpid()}"
        with self.start(f"stty raw -echo; echo ready; cat > {typed}") as run:
            run.read_until(b"ready")
            run.write(b"ab\x10\x11cd")
            r = run.wait()
        self.assertEqual(r.status, 1, r.stdout)
        self.assertTrue(fatal_detach_line(r.log_lines()), r.logs)
        # The line also reached the console (standard error is the terminal).
        self.assertIn(r.logs["vornex.log"].rstrip(b"\n"), r.stdout)
        self.assertEqual(r.tty_attributes, self.before)
        # The command still runs and got what was typed before the keys, and
        # neither key nor anything behind them.
        self.assertIn(b"cat\n", self.in_container("ps -o args"))
        deadline = time.monotonic() + 10  # the engine may still be passing them on
        while self.in_container(f"cat {typed}") != b"ab" and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.in_container(f"cat {typed}"), b"ab")

    def test_near_misses_of_the_detach_keys_pass_through(self):
        # However the bytes are split across reads, Ctrl-P Ctrl-P Ctrl-Q is
        # no detach: the second Ctrl-P is not the start of a new sequence.
        for parts in ([b"\x10\x10\x11z"], [b"\x10", b"\x10\x11z"], [b"\x10\x10", b"\x11", b"z"]):
            with self.subTest(parts=parts), \
                    self.start("stty raw -echo; echo ready; head -c 4 | od -An -tx1") as run:
                run.read_until(b"ready")
                for part in parts:
                    run.write(part)
                    time.sleep(0.1)
                r = run.wait()
                self.assertEqual(r.status, 0, r.stdout)
                self.assertIn(b" 10 10 11 7a\n", r.stdout)
                assert_nothing_logged_but_a_late_resize(self, r)

    def test_sigint_from_another_process_in_raw_mode(self):
        with self.start("echo ready; exec sleep 300") as run:
            run.read_until(b"ready\r\n")
            self.assertTrue(is_raw(run.tty_attributes()))
            run.signal(signal.SIGINT)
            r = run.wait()
        self.assertEqual(r.status, 1, r.stdout)
        self.assertEqual(r.tty_attributes, self.before)
        # A newline so that the shell's prompt starts on a line of its own.
        self.assertTrue(r.stdout.split(b"ready\r\n", 1)[1].startswith(b"\n"), r.stdout)


class PipedInputOnTerminalTest(ContainerTestCase):
    """Standard output a terminal, standard input a pipe: the input is data,
    not typing, so the command gets no TTY and every byte arrives unchanged;
    the console keeps its modes and the end of the input is the half-close."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.before = fresh_pty_attributes()

    def run_piped(self, script, data, **kwargs):
        env = {"MV_CONTAINERNAME": self.c.short, "MV_LOG_LEVEL": "debug"}
        return run_launcher(tty=SIZE, stdin_pipe=True, env=env, args=["sh", "-c", script],
                            stdin=data, **kwargs)

    def test_every_byte_arrives_unchanged_without_a_tty(self):
        # A terminal's line discipline would cut the long line at 4096 bytes,
        # turn CR into LF, die of 0x03, drop 0x04 and the line before 0x1a,
        # detach at 0x10 0x11 and echo it all.
        data = (b"x" * 10000 + b"\n" + b"cr\rhere\n" + b"a\x04b\n" + b"\x1a\x03\x10\x11\x00\xff"
                + b"no newline at the end")
        script = ('test -t 0 || echo no-tty; f=/tmp/in-$$; cat > $f; sha256sum < $f; wc -c < $f; '
                  'rm $f; exit 4')
        r = self.run_piped(script, data)
        self.assertEqual(r.status, 4, r.stdout)
        self.assertIn(b"no-tty", r.stdout)
        self.assertIn(hashlib.sha256(data).hexdigest().encode(), r.stdout)
        self.assertRegex(r.stdout, rb"(?m)^%d\r?$" % len(data))
        self.assertNotIn(b"x" * 100, r.stdout, "the input was echoed")
        self.assertEqual(r.tty_attributes, self.before)
        # Besides the version, exec-config and the pump's "[hijack] End of ..."
        # and state lines, only the note why there is no TTY, and no warning
        # or error.
        notes = [(line["level"], line.get("error"), line.get("message"))
                 for line in r.log_lines()
                 if "exec-config" not in line and "api-version" not in line
                 and "version" not in line
                 and not line.get("message", "").startswith(("[hijack]", "[pump]"))]
        self.assertEqual(notes, [("debug", "the input device is not a TTY",
                                  "no TTY for piped input")], r.logs)

    def test_a_piped_shell_reads_its_commands_and_ends(self):
        # On a TTY the shell's line editor met the end-of-file character in a
        # terminal still in canonical mode and waited for ever, most runs.
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                r = run_launcher(tty=SIZE, stdin_pipe=True, args=["sh"], stdin=b"echo hi\n",
                                 env={"MV_CONTAINERNAME": self.c.short}, timeout_s=20)
                self.assertEqual((r.status, r.stdout), (0, b"hi\r\n"))

    def test_command_that_ignores_the_end_of_its_input_runs_to_its_end(self):
        started = time.monotonic()
        r = self.run_piped("echo ready; sleep 2.5; echo done; exit 5", b"")
        self.assertEqual(r.status, 5, r.stdout)
        self.assertIn(b"done", r.stdout)
        self.assertGreaterEqual(time.monotonic() - started, 2)

    def test_detach_keys_in_the_piped_bytes_are_data(self):
        r = self.run_piped("od -An -tx1", b"ab\x10\x11cd")
        self.assertEqual(r.status, 0, r.stdout)
        self.assertIn(b"61 62 10 11 63 64", r.stdout)
        self.assertFalse(fatal_detach_line(r.log_lines()), r.logs)


if __name__ == "__main__":
    unittest.main()
