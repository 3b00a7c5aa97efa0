"""A TTY run under sudo, as typed at an interactive shell: `sudo vornex ...
2> >(cat)`.  With sudo's `use_pty`, a command whose standard input, output
or error is a pipe starts in the background of sudo's own pty and gets its
foreground only once it stops for the terminal; the launcher must take that
turn and go raw, so Ctrl-C travels to the container's shell as the byte
0x03 instead of ending the launcher.  Standard output stays the terminal:
with it a pipe (`| cat`) the run has no TTY at all.  The shell, sudo and the
launcher all run in the sandbox (sudo reads the host's /etc/sudoers there
and finds root in the sandbox's account files)."""

import contextlib
import os
import re
import shlex
import shutil
import signal
import tempfile
import time
import unittest

from fixture import ContainerTestCase, running_engine, start_launcher, wait_until

SIZE = (24, 80)


def sudo_skip_reason():
    if shutil.which("sudo") is None:
        return "sudo is not installed"
    try:
        with open("/etc/sudoers") as f:
            lines = f.read().splitlines()
    except OSError as e:
        return f"cannot read /etc/sudoers: {e}"
    # Only the unscoped `Defaults` line counts (not Defaults:user and the like).
    settings = [word.strip() for line in lines if re.match(r"Defaults\s", line.strip())
                for word in line.strip()[len("Defaults"):].split(",")]
    if "use_pty" not in settings:
        return "/etc/sudoers does not set use_pty"
    return None


def descendants(pid):
    """The PIDs of every process below pid, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


@unittest.skipIf(sudo_skip_reason(), sudo_skip_reason())
class SudoTest(ContainerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = running_engine()
        super().setUpClass()

    def interrupted_under_sudo(self, redirect):
        """Types `sudo VARS vornex sh -c SCRIPT REDIRECT` at an interactive
        bash on a pty and Ctrl-C once the command is ready; returns what the
        terminal showed and the status the shell saw."""
        # The trap ends the sleep too, so that the command's end is its end.
        script = 'trap "kill \\$!; echo got""-int; exit 7" INT; echo re""ady; sleep 5 & wait'
        command = " ".join(shlex.quote(word) for word in (
            "sudo", f"MV_CONTAINERNAME={self.c.short}",
            f"DOCKER_HOST=unix://{self.engine.socket}", os.environ["VORNEX_BIN"],
            "sh", "-c", script))
        launcher = os.path.basename(os.environ["VORNEX_BIN"])[:15]  # as /proc shows it
        with start_launcher(binary="/bin/bash", args=["--norc", "--noprofile", "-i"],
                            env={"PS1": "$ ", "TERM": "xterm"}, tty=SIZE, timeout_s=25) as run:
            try:
                run.read_until(b"$ ", timeout_s=10)
                run.write(f'{command} {redirect}; echo "sta""tus=$?"\r'.encode())
                run.read_until(b"ready", timeout_s=10)
                time.sleep(0.3)  # the container's shell is in its wait
                run.write(b"\x03")
                run.read_until(b"status=", timeout_s=10)
                wait_until(lambda: re.search(rb"status=\d+", run.output()), timeout_s=2,
                           what="the status's digits")
                # Nothing of the run outlives it: neither sudo nor the launcher.
                wait_until(lambda: not [p for p in descendants(run.pid)
                                        if comm(p) in ("sudo", launcher)],
                           timeout_s=5, what="the end of sudo and the launcher")
                out = run.output()
                run.write(b"exit\r")
                run.wait()
            except BaseException:
                # sudo's monitor leads a session of its own: the fixture's
                # kill of the shell's group would not reach it.
                for pid in descendants(run.pid):
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
                raise
        return out, int(re.search(rb"status=(\d+)", out).group(1))

    def test_ctrl_c_reaches_the_container_when_sudo_parks_the_launcher(self):
        # Standard error a pipe: sudo starts the launcher in the background
        # of its pty.  Standard error a file: in the foreground at once (the
        # control).  Either way the launcher goes raw, so the container's
        # shell takes the Ctrl-C as its terminal's interrupt and its trap
        # decides the status; a launcher ended by the signal would give 1.
        with tempfile.TemporaryDirectory(prefix="vornex-sudo-") as tmp:
            for redirect in ("2> >(cat)", f"2>{tmp}/stderr"):
                with self.subTest(redirect=redirect):
                    out, status = self.interrupted_under_sudo(redirect)
                    self.assertIn(b"got-int", out)
                    self.assertEqual(status, 7, out)


if __name__ == "__main__":
    unittest.main()
