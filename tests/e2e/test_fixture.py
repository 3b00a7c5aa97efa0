"""The fixture on its own, with stand-in commands instead of the launcher, so
a fault in a product test can be told apart from a fault in the harness."""

import hashlib
import os
import signal
import socket
import time
import unittest

from fixture import (DEFAULT_PASSWD, DOCKER_GID, Delay, FakeEngine, LauncherHung, Upgrade,
                     VarlogFile, WaitFor, engine_container, frame, run_launcher, start_launcher,
                     running_engine)

SH = "/bin/sh"


def sh(script, **kwargs):
    return run_launcher(binary=SH, args=["-c", script], **kwargs)


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class EngineTest(unittest.TestCase):
    def test_container_runs_commands_and_is_removed(self):
        engine = running_engine()
        with engine_container() as c:
            self.assertTrue(c.name.startswith("mirevast_") and c.name.endswith(c.short))
            state = engine.docker("inspect", "-f", "{{.State.Running}} {{.Id}}", c.name)
            self.assertEqual(state.stdout.decode().split(), ["true", c.id])
            # The launcher's default command and a numeric user must work in the image.
            out = engine.docker("exec", "-u", "1000:1000", c.name, "/bin/bash", "-c", "id -u; id -g")
            self.assertEqual(out.stdout.decode().split(), ["1000", "1000"])
        left = engine.docker("ps", "-aq", "--filter", f"name=^/{c.name}$").stdout
        self.assertEqual(left.strip(), b"")


class SandboxTest(unittest.TestCase):
    def test_accounts_varlog_and_status_are_the_sandbox_ones(self):
        host = {p: file_digest(p) for p in ("/etc/passwd", "/etc/group")}
        r = sh("cat /etc/passwd; ls /var/log; echo new > /var/log/probe; echo oops >&2; exit 7",
               varlog_files={"old.log": b"before\n", "sub/deep.log": VarlogFile(b"x", mode=0o600)})
        self.assertEqual(r.status, 7)
        self.assertTrue(r.stdout.startswith(DEFAULT_PASSWD.encode()), r.stdout)
        self.assertIn(b"old.log\nsub\n", r.stdout)
        self.assertEqual(r.stderr, b"oops\n")
        self.assertEqual(r.logs, {"old.log": b"before\n", "sub/deep.log": b"x", "probe": b"new\n"})
        self.assertEqual(r.log_stat["sub/deep.log"]["mode"] & 0o777, 0o600)
        self.assertFalse(os.path.exists("/var/log/probe"))
        self.assertEqual(host, {p: file_digest(p) for p in host})

    def test_opt_marker_kinds(self):
        cases = [("dir", "d"), ("file", "f"), ("dangling", "L"), (None, "-")]
        script = ("if [ -L /opt/Mirevast ]; then echo L; elif [ -d /opt/Mirevast ]; then echo d;"
                  " elif [ -f /opt/Mirevast ]; then echo f; else echo -; fi")
        for opt, expected in cases:
            with self.subTest(opt=opt):
                self.assertEqual(sh(script, opt=opt).stdout, f"{expected}\n".encode())

    def test_users_and_groups(self):
        cases = [  # user, groups, expected `id -u`, `id -G`, may write /var/log
            ("root", "init", "0", None, True),
            ("alice", "init", "1000", {"1000", str(DOCKER_GID)}, False),
            ("alice", "clear", "1000", {"1000"}, False),
            ("bob", "init", "1001", {"1001"}, False),
        ]
        for user, groups, uid, gids, writable in cases:
            with self.subTest(user=user, groups=groups):
                r = sh("id -u; id -G; echo $USER; touch /var/log/x 2>/dev/null && echo w || echo r",
                       user=user, groups=groups)
                out = r.stdout.decode().split("\n")
                self.assertEqual(out[0], uid)
                if gids is not None:
                    self.assertEqual(set(out[1].split()), gids)
                self.assertEqual(out[2], user)
                self.assertEqual(out[3], "w" if writable else "r")

    def test_varlog_readonly_and_full(self):
        r = sh("echo x > /var/log/a 2>/dev/null && echo ok || echo refused", varlog_readonly=True,
               varlog_files={"vornex.log": b"kept\n"})
        self.assertEqual((r.stdout, r.logs), (b"refused\n", {"vornex.log": b"kept\n"}))
        r = sh("head -c 65536 /dev/zero > /var/log/big 2>/dev/null && echo ok || echo full",
               varlog_size=8192)
        self.assertEqual(r.stdout, b"full\n")

    def test_environment_is_clean_and_overridable(self):
        os.environ["VORNEX_E2E_LEAK_CHECK"] = "1"
        try:
            r = sh("env | sort", env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": None})
        finally:
            del os.environ["VORNEX_E2E_LEAK_CHECK"]
        names = [line.split("=", 1)[0] for line in r.stdout.decode().splitlines()]
        self.assertIn("MV_CONTAINERNAME", names)
        self.assertNotIn("DOCKER_HOST", names)
        self.assertNotIn("VORNEX_E2E_LEAK_CHECK", names)

    def test_signal_reaches_the_pid_and_death_by_signal_is_reported(self):
        with start_launcher(binary=SH, args=["-c", 'trap "exit 5" USR1; echo ready; '
                                                   "while :; do sleep 0.05; done"]) as run:
            run.read_until(b"ready")
            run.signal(signal.SIGUSR1)
            self.assertEqual(run.wait().status, 5)
        self.assertEqual(sh("kill -TERM $$").status, -signal.SIGTERM)

    def test_tty_size_controlling_terminal_input_and_resize(self):
        script = ('trap "stty size" WINCH; stty size; exec 3</dev/tty && echo ctty; '
                  'read line; echo "got:$line"; while :; do sleep 0.05; done')
        with start_launcher(binary=SH, args=["-c", script], tty=(33, 101)) as run:
            run.read_until(b"33 101")
            run.read_until(b"ctty")
            run.write(b"hello\n")
            run.read_until(b"got:hello")
            run.resize(40, 120)
            run.read_until(b"40 120")
            run.signal(signal.SIGKILL)
            self.assertEqual(run.wait().status, -signal.SIGKILL)

    def test_hung_run_is_killed_and_fails(self):
        started = time.monotonic()
        with self.assertRaises(LauncherHung):
            sh("sleep 60", timeout_s=1)
        self.assertLess(time.monotonic() - started, 20)


def http_exchange(path_or_addr, request, read_until=b"\r\n\r\n"):
    family = socket.AF_UNIX if isinstance(path_or_addr, str) else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path_or_addr)
    s.sendall(request)
    data = b""
    while read_until not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return s, data


class FakeEngineTest(unittest.TestCase):
    def test_routes_default_and_recording(self):
        with FakeEngine() as fake:
            fake.route("GET", r"/v1\.41/info", body={"ID": "x"})
            fake.route("GET", r"/v1\.41/info", status=500, body={"message": "later wins"})
            s, data = http_exchange(
                fake.socket_path,
                b"POST /v1.41/containers/abc/exec?x=1&y= HTTP/1.1\r\nHost: docker\r\n"
                b"Content-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n"
                b"GET /v1.41/info HTTP/1.1\r\nHost: docker\r\n\r\n",
                read_until=b"later wins")
            s.close()
            self.assertTrue(data.startswith(b"HTTP/1.1 404 Not Found\r\n"), data)
            self.assertIn(b'{"message": "page not found"}', data)
            self.assertIn(b"HTTP/1.1 500 Internal Server Error\r\n", data)
            first, second = fake.requests
            self.assertEqual((first.method, first.path, first.query), ("POST", "/v1.41/containers/abc/exec",
                                                                       {"x": ["1"], "y": [""]}))
            self.assertEqual((first.headers["host"], first.json()), ("docker", {"a": 1}))
            self.assertEqual(second.path, "/v1.41/info")

    def test_upgrade_streams_frames_and_records_input(self):
        self.assertEqual(frame(2, b"hi"), b"\x02\x00\x00\x00\x00\x00\x00\x02hi")
        for tcp in (False, True):
            with self.subTest(tcp=tcp), FakeEngine(tcp=tcp) as fake:
                stream = fake.happy_path(output=[frame(1, b"out"), Delay(0.05), WaitFor(b"ping"),
                                                 frame(2, b"err")])
                addr = fake.socket_path or ("127.0.0.1", int(fake.url.rsplit(":", 1)[1]))
                s, data = http_exchange(addr, b"POST /v1.41/exec/" + b"e7ec" * 16 +
                                        b"/start HTTP/1.1\r\nHost: docker\r\nConnection: Upgrade\r\n"
                                        b"Upgrade: tcp\r\nContent-Length: 0\r\n\r\n",
                                        read_until=b"out")
                self.assertTrue(data.startswith(b"HTTP/1.1 101 UPGRADED\r\n"), data)
                self.assertIn(b"Content-Type: application/vnd.docker.raw-stream\r\n", data)
                self.assertTrue(data.endswith(frame(1, b"out")))
                s.sendall(b"ping")
                s.shutdown(socket.SHUT_WR)
                rest = b""
                while chunk := s.recv(65536):
                    rest += chunk
                s.close()
                self.assertEqual(rest, frame(2, b"err"))
                self.assertTrue(stream.client_closed.wait(5))
                self.assertEqual(stream.received, b"ping")
                self.assertEqual(fake.errors, [])

    def test_dropped_stream_resets_the_client(self):
        with FakeEngine() as fake:
            fake.route("POST", r"/.*/start", upgrade=Upgrade([frame(1, b"x")], end="drop"))
            s, data = http_exchange(fake.socket_path, b"POST /v1.41/exec/e/start HTTP/1.1\r\n"
                                    b"Host: docker\r\nContent-Length: 0\r\n\r\n", read_until=b"x")
            try:
                while s.recv(65536):
                    pass
            except ConnectionResetError:
                pass
            # Whatever the client sends now has no one to go to.
            with self.assertRaises((BrokenPipeError, ConnectionResetError)):
                for _ in range(3):
                    s.sendall(b"late input")
                    time.sleep(0.05)
            s.close()


if __name__ == "__main__":
    unittest.main()
