"""Proxy and TLS settings as the launcher applies them: a proxy password
never reaches a text, loopback is never proxied, DOCKER_TLS_VERIFY without
DOCKER_CERT_PATH takes ~/.docker (HOME, else the account's home) or stops, a
Unix socket never carries TLS, and the end of input over TLS is one that a
strict TLS server accepts."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

from fixture import DEFAULT_PASSWD, FakeEngine, TlsFront, WaitForEnd, frame, run_launcher

PROBE_FAILED = "Unable to find Docker socket. Please start Docker to run this program"
TLS_FILES = ("The TLS certificates cannot be used: cert.pem, key.pem and (with "
             "DOCKER_TLS_VERIFY) ca.pem must be readable PEM files in the folder named")


def make_cert_dir(path):
    """A DOCKER_CERT_PATH directory: a self-signed pair, also as ca.pem."""
    os.makedirs(path)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
                    "-days", "2", "-subj", "/CN=vornex-test"],
                   cwd=path, check=True, capture_output=True)
    shutil.copy(os.path.join(path, "cert.pem"), os.path.join(path, "ca.pem"))
    return path


def make_server_cert(path):
    """A self-signed server pair for 127.0.0.1 in path: server-cert.pem and
    server-key.pem."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server-key.pem", "-out",
                    "server-cert.pem", "-days", "2", "-subj", "/CN=vornex-test-engine",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   cwd=path, check=True, capture_output=True)
    return os.path.join(path, "server-cert.pem"), os.path.join(path, "server-key.pem")


def passwd_with_root_home(home):
    return DEFAULT_PASSWD.replace("root:x:0:0:root:/root:", "root:x:0:0:root:%s:" % home)


class ProxyTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vornex-proxy-tls-")
        cls.certs = make_cert_dir(os.path.join(cls.tmp, "certs"))
        cls.server_cert, cls.server_key = make_server_cert(cls.tmp)
        # The client's pair, with the engine's certificate as its authority.
        cls.front_certs = os.path.join(cls.tmp, "front-certs")
        shutil.copytree(cls.certs, cls.front_certs)
        shutil.copy(cls.server_cert, os.path.join(cls.front_certs, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def fatal_error(self, r, message=PROBE_FAILED):
        self.assertEqual(r.status, 1, r.stderr)
        # At debug the launcher's version comes first.
        lines = [line for line in r.stderr_lines() if "version" not in line]
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertEqual((lines[0]["level"], lines[0]["message"]), ("fatal", message))
        self.assertEqual(r.logs.get("vornex.log"), r.stderr)
        return lines[0]["error"]

    def test_proxy_password_in_no_text(self):
        cases = [  # variable, URL, extra variables, what the error shows of the URL
            ("HTTP_PROXY", "http://alice:S3cret@proxy:99999", {}, "`http://alice:xxxxx@proxy:99999`"),
            ("http_proxy", "socks5://alice:S3cret@proxy", {}, "`socks5://alice:xxxxx@proxy`"),
            ("HTTPS_PROXY", "http://alice:S3cret@proxy:99999", {"DOCKER_CERT_PATH": self.certs},
             "`http://alice:xxxxx@proxy:99999`"),
            ("https_proxy", "alice:S3/cret@proxy:99999", {"DOCKER_TLS_VERIFY": "1",
                                                         "DOCKER_CERT_PATH": self.certs},
             "`alice:xxxxx@proxy:99999`"),
            ("ALL_PROXY", "socks5://alice:S3cret@proxy:99999", {},
             "`socks5://alice:xxxxx@proxy:99999`"),
            # A usable proxy that cannot be reached: the error names it, the
            # password hidden, as the cause rather than the engine.
            ("all_proxy", "socks5h://alice:S3cret@proxy.invalid:1/", {},
             "socks connect tcp socks5h://alice:xxxxx@proxy.invalid:1: "),
            ("HTTP_PROXY", "http://alice:S3cret@127.0.0.1:1", {},
             "proxyconnect tcp http://alice:xxxxx@127.0.0.1:1: dial tcp 127.0.0.1:1: connect: "
             "connection refused"),
        ]
        for variable, url, extra, shown in cases:
            with self.subTest(variable=variable):
                env = {"MV_CONTAINERNAME": "web", "MV_LOG_LEVEL": "debug",
                       "DOCKER_HOST": "tcp://engine.test:2375", variable: url, **extra}
                r = run_launcher(env=env)
                error = self.fatal_error(r)
                self.assertIn(shown, error)
                self.assertNotIn(b"S3cret", r.stderr)
                for name, content in r.logs.items():
                    self.assertNotIn(b"S3cret", content, name)

    def test_socks_proxy_not_used_for_loopback(self):
        # Nothing listens on port 1: a launcher that used the proxy would fail.
        with FakeEngine(tcp=True) as fake:
            fake.happy_path(exit_code=3)
            r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url,
                                  "ALL_PROXY": "socks5://alice:S3cret@127.0.0.1:1"})
            self.assertEqual(r.status, 3, r.stderr)
            self.assertEqual(r.stderr, b"")

    def test_tls_verify_without_cert_path_takes_dot_docker_from_home(self):
        # ~ is HOME; the account's home directory only when HOME is unset or empty.
        home = tempfile.mkdtemp(dir=self.tmp)
        account_home = tempfile.mkdtemp(dir=self.tmp)
        passwd = passwd_with_root_home(account_home)
        # An endpoint that keeps the first bytes it gets and hangs up.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        received = []

        def serve():
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                with connection:
                    received.append(connection.recv(5))

        threading.Thread(target=serve, daemon=True).start()
        env = {"MV_CONTAINERNAME": "web", "DOCKER_TLS_VERIFY": "1",
               "DOCKER_HOST": "tcp://127.0.0.1:%d" % listener.getsockname()[1]}
        missing = ("unable to use the certificates in `{0}/.docker` (DOCKER_TLS_VERIFY is set, "
                   "DOCKER_CERT_PATH is not): open {0}/.docker/cert.pem: no such file or "
                   "directory")
        try:
            for value, folder in ((home, home), (None, account_home), ("", account_home)):
                with self.subTest(HOME=value):
                    r = run_launcher(env={**env, "HOME": value}, passwd=passwd)
                    self.assertEqual(self.fatal_error(r, TLS_FILES), missing.format(folder))
            self.assertEqual(received, [])

            # With them there, the launcher opens with a TLS handshake record;
            # those of the account's home are not looked at while HOME is set.
            shutil.copytree(self.certs, os.path.join(home, ".docker"))
            r = run_launcher(env={**env, "HOME": home}, passwd=passwd)
            self.assertIn("tls handshake", self.fatal_error(r))
            self.assertEqual(len(received), 1)
            self.assertEqual(received[0][:2], b"\x16\x03", received)
        finally:
            listener.close()

    def test_end_of_input_reaches_a_strict_tls_server_and_output_follows(self):
        # A TLS front with OpenSSL 3's defaults drops a connection whose
        # input ends with the socket alone; the engine behind it answers only
        # once the input has ended.
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version.name), FakeEngine() as fake, \
                    TlsFront(fake, self.server_cert, self.server_key, version) as front:
                stream = fake.happy_path(exit_code=5, output=[
                    frame(1, b"before\n"), WaitForEnd(), frame(1, b"after the input's end\n")])
                r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": front.url,
                                      "DOCKER_CERT_PATH": self.front_certs},
                                 args=["cat"], stdin=b"typed\n")
                self.assertEqual(r.stdout, b"before\nafter the input's end\n", r.stderr)
                self.assertEqual((r.status, r.stderr), (5, b""))
                self.assertEqual(stream.received, b"typed\n")
                self.assertEqual(fake.errors, [])

    def test_tls_verify_needs_ca_pem_also_in_cert_path(self):
        # No stand-in for the authority the user was asked to name: neither
        # the system's roots nor SSL_CERT_FILE, which here names the very
        # certificate of the engine.
        certs = tempfile.mkdtemp(dir=self.tmp)
        for name in ("cert.pem", "key.pem"):
            shutil.copy(os.path.join(self.front_certs, name), certs)
        with FakeEngine() as fake, TlsFront(fake, self.server_cert, self.server_key) as front:
            fake.happy_path(exit_code=0)
            r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": front.url,
                                  "DOCKER_TLS_VERIFY": "1", "DOCKER_CERT_PATH": certs,
                                  "SSL_CERT_FILE": self.server_cert})
            self.assertEqual(self.fatal_error(r, TLS_FILES),
                             "unable to use DOCKER_CERT_PATH `%s`: open %s/ca.pem: no such file "
                             "or directory" % (certs, certs))
            self.assertEqual(fake.requests, [])

    def test_stalled_tls_handshake_is_named_not_taken_for_a_missing_engine(self):
        # The engine takes the connection and never answers the handshake:
        # after the connection's 32 s the report says what stalled.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        try:
            host = "tcp://127.0.0.1:%d" % listener.getsockname()[1]
            r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": host,
                                  "DOCKER_CERT_PATH": self.front_certs}, timeout_s=60)
            error = self.fatal_error(r, "The engine's TLS handshake did not finish: check that "
                                     "DOCKER_HOST names the engine's TLS port and that nothing "
                                     "between here and the engine holds the connection")
            self.assertEqual(error, f"The engine at {host} took the connection but did not "
                             "finish the TLS handshake within 32 s: tls handshake: i/o timeout")
        finally:
            listener.close()

    def test_stream_cut_without_close_notify_is_an_error(self):
        # The engine's end reaches the launcher as the socket's end alone:
        # what followed may be lost, so the run is not a success; the user
        # still learns how the command ended by the engine's account.
        with FakeEngine() as fake, \
                TlsFront(fake, self.server_cert, self.server_key, close_notify=False) as front:
            fake.happy_path(exit_code=3, output=[frame(1, b"partial\n")])
            r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": front.url,
                                  "DOCKER_CERT_PATH": self.front_certs}, args=["cat"])
            self.assertEqual(r.stdout, b"partial\n", r.stderr)
            self.assertEqual(r.status, 1, r.stderr)
            fatal = [line for line in r.stderr_lines() if line["level"] == "fatal"]
            self.assertEqual(len(fatal), 1, r.stderr)
            self.assertEqual(fatal[0]["message"], "The engine's TLS stream ended without "
                             "close_notify: the output may be incomplete")
            self.assertEqual(fatal[0]["error"], "read: unexpected EOF (the engine's TLS stream "
                             "ended without its close_notify); the engine reports exit status 3")

    def test_cert_path_with_a_unix_socket_is_plain(self):
        with FakeEngine() as fake:
            fake.happy_path(exit_code=4)
            r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url,
                                  "DOCKER_CERT_PATH": self.certs, "DOCKER_TLS_VERIFY": "1"})
            self.assertEqual(r.status, 4, r.stderr)
            self.assertEqual(r.stderr, b"")


if __name__ == "__main__":
    unittest.main()
