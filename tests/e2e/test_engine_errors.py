"""Start-up failures against an engine that misbehaves on purpose: each cause
ends the run with one fatal line that carries the engine client's text, on
standard error and in the log file, and no request after the failing one."""

import os
import socket
import tempfile
import unittest

from fixture import FakeEngine, run_launcher

PROBE_FAILED = "Unable to find Docker socket. Please start Docker to run this program"


def fatal_line(test, r):
    """The run's only line, which must be a fatal one on both sinks; status 1."""
    test.assertEqual(r.status, 1, r.stderr)
    test.assertEqual(r.logs.get("vornex.log"), r.stderr)
    lines = r.stderr_lines()
    test.assertEqual(len(lines), 1, r.stderr)
    test.assertEqual(lines[0]["level"], "fatal")
    return lines[0]


class ProbeFailureTest(unittest.TestCase):
    def test_error_answers_to_the_ping(self):
        server_error = ("request returned 500 Internal Server Error for API route and version "
                        "http://docker/_ping, check if the server supports the requested "
                        "API version")
        cases = [  # name, route keywords for GET /_ping, exact error text
            ("json message", dict(status=500, body={"message": "  engine broke\n"}),
             "Error response from daemon: engine broke"),
            ("plain body", dict(status=503, body=" busy, try later \n",
                                headers={"Content-Type": "text/plain"}),
             "Error response from daemon: busy, try later"),
            ("empty body", dict(status=500, body=""), server_error),
            ("redirect", dict(status=302, body={"message": "elsewhere"}),
             "Error response from daemon: elsewhere"),
        ]
        for name, answer, error in cases:
            with self.subTest(name), FakeEngine() as fake:
                fake.route("GET", r"/_ping", **answer)
                r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url})
                line = fatal_line(self, r)
                self.assertEqual(list(line), ["level", "error", "time", "message"])
                self.assertEqual((line["error"], line["message"]), (error, PROBE_FAILED))
                self.assertEqual([(q.method, q.path) for q in fake.requests],
                                 [("GET", "/_ping")])

    def test_versions_the_engine_refuses_end_with_its_words(self):
        # Whatever version the launcher settles on, an engine that refuses it
        # has the last word, and nothing is run.
        def ping(version):
            field = b"" if version is None else b"Api-Version: " + version.encode() + b"\r\n"
            return (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                    + field + b"\r\nOK")
        cases = [  # Api-Version of the ping (None: absent), DOCKER_API_VERSION, version used
            (None, None, "1.41"), ("1.x", None, "1.41"), ("", None, "1.41"),
            ("99999.1", None, "1.51"), ("1.52", "1.41", "1.41"), ("1.51", "1.45", "1.45"),
        ]
        for engine, given, used in cases:
            with self.subTest(engine=engine, given=given), FakeEngine() as fake:
                fake.happy_path()
                fake.route("GET", r"/_ping", raw=ping(engine))
                words = (f"client version {used} is too old. Minimum supported API version is "
                         "1.46, please upgrade your client to a newer version")
                fake.route("GET", r"/v[\d.]+/containers/json", status=400,
                           body={"message": words})
                env = {"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url}
                if given:
                    env["DOCKER_API_VERSION"] = given
                r = run_launcher(env=env, args=["true"])
                line = fatal_line(self, r)
                self.assertEqual(line["error"], "Error response from daemon: " + words)
                self.assertEqual([q.path for q in fake.requests],
                                 ["/_ping", f"/v{used}/containers/json"])

    def test_engine_that_answers_only_the_ping(self):
        with FakeEngine() as fake:
            fake.route("GET", r"/_ping", body="OK", headers={"Api-Version": "1.43"})
            r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url},
                             args=["true"])
        line = fatal_line(self, r)
        self.assertEqual(line["error"], "Error response from daemon: page not found")
        self.assertEqual([q.path for q in fake.requests], ["/_ping", "/v1.43/containers/json"])

    def test_no_engine_behind_the_socket(self):
        with tempfile.TemporaryDirectory() as tmp:
            refused = os.path.join(tmp, "refused.sock")
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(refused)  # bound but never listening: connect() is refused
            os.chmod(tmp, 0o755)
            try:
                for name, path in (("missing", os.path.join(tmp, "absent.sock")),
                                   ("refused", refused)):
                    with self.subTest(name):
                        host = "unix://" + path
                        r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": host})
                        line = fatal_line(self, r)
                        self.assertEqual(line["error"], f"Cannot connect to the Docker daemon at "
                                                        f"{host}. Is the docker daemon running?")
                        self.assertEqual(line["message"], PROBE_FAILED)
            finally:
                listener.close()

    def test_unusable_settings_are_named_not_crashed_on(self):
        long_path = "unix:///" + "s" * 120
        # Each names its own fix, never "start Docker": the engine may well run.
        address = "The engine's address cannot be used"
        choice = "The engine to use cannot be chosen"
        files = "The TLS certificates cannot be used"
        cases = [  # environment, start of the error text, start of the message
            ({"DOCKER_HOST": "localhost:2375"}, "unable to parse docker host `localhost:2375`",
             address),
            ({"DOCKER_HOST": "/var/run/docker.sock"},
             "unable to parse docker host `/var/run/docker.sock`", address),
            ({"DOCKER_HOST": "unix://"}, "unable to use docker host `unix://`", address),
            ({"DOCKER_HOST": long_path}, f"unable to use docker host `{long_path}`", address),
            ({"DOCKER_HOST": "tcp://[::1:2375"}, "unable to use docker host `tcp://[::1:2375`",
             address),
            ({"DOCKER_HOST": "ssh://engine"}, "unable to use docker host `ssh://engine`", address),
            ({"DOCKER_API_VERSION": "one.two"}, "unable to use DOCKER_API_VERSION `one.two`",
             choice),
            # Certificates are only for tcp: a Unix socket never carries TLS.
            ({"DOCKER_HOST": "tcp://127.0.0.1:1", "DOCKER_CERT_PATH": "/nonexistent"},
             "unable to use DOCKER_CERT_PATH `/nonexistent`", files),
        ]
        with FakeEngine() as fake:
            fake.happy_path()
            for env, error, message in cases:
                with self.subTest(env=env):
                    r = run_launcher(env=dict({"MV_CONTAINERNAME": "web",
                                               "DOCKER_HOST": fake.url}, **env))
                    line = fatal_line(self, r)
                    self.assertTrue(line["message"].startswith(message), line)
                    if error.startswith("unable to parse"):
                        self.assertEqual(line["error"], error)
                    else:
                        self.assertTrue(line["error"].startswith(error + ": "), line)
            self.assertEqual(fake.requests, [])


class ListingTest(unittest.TestCase):
    def test_failed_listing_is_fatal_with_the_error_and_no_message(self):
        with FakeEngine() as fake:
            fake.happy_path()
            fake.route("GET", r"/v1\.41/containers/json", status=500,
                       body={"message": "listing broke"})
            r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url})
        line = fatal_line(self, r)
        self.assertEqual(list(line), ["level", "error", "time"])
        self.assertEqual(line["error"], "Error response from daemon: listing broke")
        self.assertEqual([q.path for q in fake.requests],
                         ["/_ping", "/v1.41/containers/json"])

    def test_two_matches_first_is_used_silently(self):
        first, second = "a" * 64, "b" * 64
        with FakeEngine() as fake:
            fake.happy_path(container_id=first)
            fake.route("GET", r"/v1\.41/containers/json", body=[
                {"Id": first, "Names": ["/mirevast_web"], "State": "running"},
                {"Id": second, "Names": ["/mirevast_web"], "State": "running"}])
            r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url},
                             args=["true"])
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.logs, {})
        targets = [q.target for q in fake.requests]
        self.assertEqual(targets[2:4], [f"/v1.41/containers/{first}/json",
                                        f"/v1.41/containers/{first}/exec"], targets)
        self.assertFalse([t for t in targets if second in t], targets)


if __name__ == "__main__":
    unittest.main()
