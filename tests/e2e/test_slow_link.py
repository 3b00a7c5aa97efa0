"""A TTY session over TLS through a slow link: bench/relay.py delays every
chunk by 10 ms each way between the launcher and a TLS front of the real
engine.  The window size at the start and after a change, the exit code of
the command, and a detach all come through; a run without a TTY takes two
connections, the attach's opened ahead while the first carries the
requests."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import types
import unittest

from fixture import ContainerTestCase, TlsFront, run_launcher, running_engine, start_launcher
from test_proxy_tls import make_cert_dir, make_server_cert
from test_tty import fatal_detach_line
from test_window_size import change_window_until, sizes_in

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "..", "..", "bench", "relay.py")
DELAY_MS = 10
SIZE = (24, 80)


class SlowRelay:
    """bench/relay.py in front of a TCP port; counts the connections it took."""

    def __init__(self, target_port):
        self._proc = subprocess.Popen([sys.executable, RELAY, f"127.0.0.1:{target_port}",
                                       str(DELAY_MS)], stdout=subprocess.PIPE, close_fds=True)
        self.port = int(self._proc.stdout.readline())
        self._lock = threading.Lock()
        self._connections = 0
        threading.Thread(target=self._count, daemon=True).start()

    def _count(self):
        for line in self._proc.stdout:
            if line.strip() == b"+":
                with self._lock:
                    self._connections += 1

    def taken(self):
        """Connections accepted since the last call."""
        with self._lock:
            count, self._connections = self._connections, 0
        return count

    def close(self):
        self._proc.kill()
        self._proc.wait()


class SlowLinkTest(ContainerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="vornex-slow-link-")
        cls.certs = make_cert_dir(os.path.join(cls.tmp, "certs"))
        server_cert, server_key = make_server_cert(cls.tmp)
        shutil.copy(server_cert, os.path.join(cls.certs, "ca.pem"))
        engine = types.SimpleNamespace(socket_path=running_engine().paths.socket)
        cls.front = TlsFront(engine, server_cert, server_key)
        cls.relay = SlowRelay(int(cls.front.url.rsplit(":", 1)[1]))

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()
        cls.front.close()
        shutil.rmtree(cls.tmp)
        super().tearDownClass()

    def env(self):
        return {"MV_CONTAINERNAME": self.c.short,
                "DOCKER_HOST": f"tcp://127.0.0.1:{self.relay.port}",
                "DOCKER_TLS_VERIFY": "1", "DOCKER_CERT_PATH": self.certs}

    def start(self, script):
        return start_launcher(tty=SIZE, env=self.env(), args=["sh", "-c", script])

    def in_container(self, script):
        return running_engine().docker("exec", self.c.name, "sh", "-c", script).stdout

    def test_window_size_and_exit_code(self):
        marker = f"/tmp/slow-link-end-{os.getpid()}"
        # Over API 1.41 the size comes with the first resize, which follows
        # the start by a round trip: the first look waits a little.
        script = (f'sleep 0.5; stty size; trap "stty size" WINCH; echo ready; '
                  f'while :; do sleep 0.05; [ -e {marker} ] && exit 7; done')
        with self.start(script) as run:
            run.read_until(b"ready")
            self.assertEqual(sizes_in(run.output())[:1], [SIZE], run.output())
            changed = change_window_until(run, [(31, 101), (32, 102), (33, 103)],
                                          lambda: len(sizes_in(run.output())) > 1)
            self.assertEqual(sizes_in(run.output())[-1], changed, run.output())
            self.in_container(f"touch {marker}")
            r = run.wait()
        self.assertEqual(r.status, 7, r.stdout)

    def test_detach_leaves_the_command_running(self):
        # The class has a container of its own: the only cat in it is ours.
        with self.start("echo ready; exec cat") as run:
            run.read_until(b"ready")
            run.write(b"\x10\x11")
            r = run.wait()
        self.assertEqual(r.status, 1, r.stdout)
        self.assertTrue(fatal_detach_line(r.log_lines()), r.logs)
        self.assertIn(b"cat\n", self.in_container("ps -o args"))

    def test_a_start_takes_two_connections(self):
        # Without a TTY no resize overlaps another call: one connection for
        # the requests, one for the stream.  A third would be the one opened
        # ahead, dropped (the engine's session tickets on it look like an
        # answer to a check that does not know them).
        for _ in range(2):
            self.relay.taken()
            r = run_launcher(env=self.env(), args=["sh", "-c", "exit 4"])
            self.assertEqual(r.status, 4, r.stderr)
            self.assertEqual(self.relay.taken(), 2)


if __name__ == "__main__":
    unittest.main()
