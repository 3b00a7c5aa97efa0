"""Running a command in a real container: exit codes with and without a TTY,
standard output and error kept apart, the command line as the command gets
it, and a large byte-exact round trip through the half-closed input."""

import hashlib
import os
import unittest

from fixture import ContainerTestCase, assert_nothing_logged_but_a_late_resize, run_launcher


class ExecTest(ContainerTestCase):
    def run_in(self, args, **kwargs):
        env = {"MV_CONTAINERNAME": self.c.short, **kwargs.pop("env", {})}
        return run_launcher(env=env, args=args, **kwargs)

    def test_exit_codes_pass_through_with_and_without_tty(self):
        for code in (0, 3, 255):
            for tty in (None, (24, 80)):
                with self.subTest(code=code, tty=tty):
                    r = self.run_in(["sh", "-c", f"echo before-exit; exit {code}"], tty=tty)
                    self.assertEqual(r.status, code, r.stdout + r.stderr)
                    self.assertIn(b"before-exit", r.stdout)
                    # Nothing is logged on a run that went well, not even a
                    # warning about the console input closed behind the pump.
                    if tty:
                        assert_nothing_logged_but_a_late_resize(self, r)
                    else:
                        self.assertEqual(r.logs, {})
                        self.assertEqual(r.stderr, b"")

    def test_stdout_and_stderr_stay_apart_without_tty(self):
        script = "echo out1; echo err1 >&2; printf out2; printf 'err2\\0\\n' >&2; exit 4"
        r = self.run_in(["sh", "-c", script])
        self.assertEqual((r.status, r.stdout, r.stderr), (4, b"out1\nout2", b"err1\nerr2\0\n"))
        self.assertEqual(r.logs, {})

    def test_command_line_reaches_the_command_unchanged(self):
        # The image's /bin/bash is sh: $0 shows which program the default
        # command started, and the shell's own input is the launcher's.
        for args in ([], [""]):
            with self.subTest(args=args):
                r = self.run_in(args, stdin=b'echo "$0"; exit 7\n')
                self.assertEqual((r.status, r.stdout, r.stderr), (7, b"/bin/sh\n", b""))
        r = self.run_in(["sh", "-c", 'for a in "$@"; do echo "<$a>"; done', "sh", "a b", "",
                         "*", "$HOME", "x\ty"])
        self.assertEqual(r.stdout, b"<a b>\n<>\n<*>\n<$HOME>\n<x\ty>\n", r.stderr)

    def test_user_ids_and_working_directory_with_and_without_tty(self):
        env = {"USER": "alice", "MV_WORKDIR": "/home/alice"}
        for tty in (None, (24, 80)):
            with self.subTest(tty=tty):
                r = self.run_in(["sh", "-c", 'echo "[$(id -u):$(id -g) $(pwd)]"'], env=env, tty=tty)
                self.assertEqual(r.status, 0, r.stdout + r.stderr)
                self.assertIn(b"[1000:1000 /home/alice]", r.stdout)

    def test_64_mib_through_cat_are_byte_exact(self):
        data = os.urandom(64 << 20)
        r = self.run_in(["cat"], stdin=data, timeout_s=120)
        self.assertEqual((r.status, r.stderr), (0, b""))
        self.assertEqual(len(r.stdout), len(data))
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(data).hexdigest())

    def test_end_of_input_reaches_the_command_while_its_output_still_flows(self):
        # The command sees the end of its input first and writes afterwards:
        # the connection was half-closed, not closed.
        r = self.run_in(["sh", "-c", "wc -c; sleep 0.3; echo after-eof; echo late >&2; exit 9"],
                        stdin=b"12345")
        self.assertEqual((r.status, r.stdout, r.stderr), (9, b"5\nafter-eof\n", b"late\n"))


if __name__ == "__main__":
    unittest.main()
