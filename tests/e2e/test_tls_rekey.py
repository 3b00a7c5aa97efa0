"""A TLS engine may change its keys in the middle of the stream (TLS 1.3's
KeyUpdate, asking for the launcher's keys to change too) or, on TLS 1.2, ask
to renegotiate.  The first is answered and the stream goes on, both ways,
byte for byte; the second is refused and ends the run at once, naming why.
The engine is the scripted one, or for a `cat` round trip the test engine,
behind tls_rekey_front (a small OpenSSL server, tls_rekey_front.cpp) that
does the rekeying.

VORNEX_TLS_REKEY_ROUNDS (default 1) repeats the round trip; CMake sets it in
the main stage's tree only."""

import os
import random
import shutil
import string
import subprocess
import tempfile
import threading
import time
import unittest

from engine import Engine
from fixture import (FakeEngine, WaitFor, exit_delay_s, frame, run_launcher, start_launcher,
                     wait_until)
from test_proxy_tls import make_cert_dir, make_server_cert

OUTPUT_BYTES = 2_000_004
FRAME_BYTES = 50_000
INPUT_PIECES = 10
PIECE_BYTES = 10_000
KEY_UPDATE_EVERY = 64 << 10
RENEGOTIATE_AFTER = 256 << 10
REFUSED = "the engine asked to renegotiate TLS, which is refused"
ROUND_TRIP_BYTES = 5 << 20


def front_binary():
    """The front CTest names, else the one of the build tree of VORNEX_BIN."""
    binary = os.environ.get("VORNEX_TLS_REKEY_FRONT") or os.path.join(
        os.path.dirname(os.environ.get("VORNEX_BIN", "")), "tests", "e2e", "tls_rekey_front")
    if not os.access(binary, os.X_OK):
        raise RuntimeError(f"no tls_rekey_front at {binary}: set VORNEX_TLS_REKEY_FRONT")
    return binary


class RekeyFront:
    """tls_rekey_front in front of the engine at the Unix socket `upstream`;
    url: tcp://127.0.0.1:PORT.  connections(): one dict a connection that has
    ended, as it reported it."""

    def __init__(self, upstream, cert, key, *mode):
        self._proc = subprocess.Popen(
            [front_binary(), "--cert", cert, "--key", key, "--upstream", upstream, *mode],
            stdout=subprocess.PIPE, text=True)
        port = self._proc.stdout.readline().strip()
        if not port.isdigit():
            self.close()
            raise RuntimeError(f"tls_rekey_front did not start: {port!r}")
        self.url = "tcp://127.0.0.1:" + port
        self._lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._proc.stdout:
            self._lines.append(line.rstrip("\n"))

    def connections(self):
        reports = []
        for line in list(self._lines):
            counts, _, end = line.partition(" end=")  # the end's text comes last
            reports.append({**dict(word.split("=", 1) for word in counts.split()[1:]), "end": end})
        return reports

    def streamed(self, at_least, nth=0):
        """The report of the nth connection that carried `at_least` bytes to
        the client, once it has ended."""
        def carried():
            return [c for c in self.connections() if int(c["to_client"]) >= at_least]
        wait_until(lambda: len(carried()) > nth, what="the front's report of the stream's connection")
        return carried()[nth]

    def close(self):
        self._proc.kill()
        self._proc.wait()
        self._proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class TlsRekeyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vornex-tls-rekey-")
        cls.server_cert, cls.server_key = make_server_cert(cls.tmp)
        # The client's pair, with the engine's certificate as its authority.
        cls.certs = make_cert_dir(os.path.join(cls.tmp, "certs"))
        shutil.copy(cls.server_cert, os.path.join(cls.certs, "ca.pem"))
        rng = random.Random(2024)
        output = rng.randbytes(OUTPUT_BYTES)
        cls.output_frames = [output[i:i + FRAME_BYTES] for i in range(0, OUTPUT_BYTES, FRAME_BYTES)]
        # Printable input: nothing in it that a console filter could take.
        letters = (string.ascii_letters + string.digits).encode()
        cls.input_pieces = [bytes(rng.choices(letters, k=PIECE_BYTES))
                            for _ in range(INPUT_PIECES)]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def tls_env(self, front, container="web"):
        return {"MV_CONTAINERNAME": container, "DOCKER_HOST": front.url,
                "DOCKER_TLS_VERIFY": "1", "DOCKER_CERT_PATH": self.certs}

    def launch(self, front):
        return start_launcher(env=self.tls_env(front), args=["cat"], stdin=None, timeout_s=60)

    def test_cat_round_trip_under_key_updates_after_every_chunk(self):
        # The engine's side asks for a key update after every chunk it reads
        # and every chunk it writes, while 5 MB go through `cat` and back as
        # fast as each side takes them: the launcher's writes wait for the
        # socket while it reads, and its reads answer the requests.
        rounds = int(os.environ.get("VORNEX_TLS_REKEY_ROUNDS", "1"))
        data = random.Random(5).randbytes(ROUND_TRIP_BYTES)
        source = os.path.join(self.tmp, "input")
        with open(source, "wb") as f:
            f.write(data)
        engine = Engine.running()
        with engine.container() as c, \
                RekeyFront(engine.socket, self.server_cert, self.server_key,
                           "--key-update-every-chunk") as front:
            for round_number in range(rounds):
                with self.subTest(round=round_number):
                    r = run_launcher(env=self.tls_env(front, c.short), stdin=None,
                                     stdin_file=source, args=["sh", "-c", "cat; echo end"],
                                     timeout_s=120)
                    self.assertEqual((r.status, r.stderr), (0, b""),
                                     (len(r.stdout), front.connections()))
                    self.assertEqual(len(r.stdout), ROUND_TRIP_BYTES + 4)
                    self.assertTrue(r.stdout == data + b"end\n", "the output arrived changed")
                    report = front.streamed(ROUND_TRIP_BYTES, round_number)
                    # Requests all through the stream, and the launcher's
                    # answers (fewer: OpenSSL does not answer each one apart)
                    # went out while its input flowed.
                    self.assertGreater(int(report["key_updates_sent"]), 100, report)
                    self.assertGreaterEqual(int(report["key_updates_received"]), 10, report)
                    self.assertEqual(report["client_close_notify"], "1", report)

    def test_key_updates_through_the_stream_both_ways(self):
        # Input and output take turns over the first frames: the engine sends
        # frame i only once piece i-1 of the input has reached it, and the
        # launcher gets piece i only once frame i has reached its stdout.  So
        # the launcher writes after the engine's key updates, and the updates
        # go on after its input has ended with a close_notify.
        script = []
        for i, data in enumerate(self.output_frames):
            script.append(frame(1, data))
            if i < INPUT_PIECES:
                script.append(WaitFor(self.input_pieces[i][-16:]))
        mode = ("--key-update-every", str(KEY_UPDATE_EVERY))
        with FakeEngine() as fake, \
                RekeyFront(fake.socket_path, self.server_cert, self.server_key, *mode) as front:
            stream = fake.happy_path(exit_code=0, output=script)
            with self.launch(front) as run:
                for i, piece in enumerate(self.input_pieces):
                    run.read_until(self.output_frames[i][-16:])
                    run.write(piece)
                run.close_stdin()
                r = run.wait()
            self.assertEqual((r.status, r.stderr), (0, b""))
            self.assertEqual(len(r.stdout), OUTPUT_BYTES)
            self.assertTrue(r.stdout == b"".join(self.output_frames), "the output arrived changed")
            self.assertTrue(stream.received == b"".join(self.input_pieces),
                            f"{len(stream.received)} bytes of input reached the engine")
            self.assertEqual(fake.errors, [])
            report = front.streamed(OUTPUT_BYTES)
            # The front did change its keys all through the stream, and the
            # launcher's writes carried its own key updates in answer.
            self.assertGreaterEqual(int(report["key_updates_sent"]),
                                    OUTPUT_BYTES // KEY_UPDATE_EVERY, report)
            self.assertGreaterEqual(int(report["key_updates_received"]), 2, report)
            self.assertEqual(report["client_close_notify"], "1", report)

    def test_renegotiation_is_refused_and_ends_the_run(self):
        # The input stays open, as a user's would: the refusal must not wait
        # for it to end.
        script = [frame(1, self.output_frames[0]), WaitFor(self.input_pieces[0][-16:]),
                  *[frame(1, data) for data in self.output_frames[1:]]]
        mode = ("--renegotiate-after", str(RENEGOTIATE_AFTER))
        with FakeEngine() as fake, \
                RekeyFront(fake.socket_path, self.server_cert, self.server_key, *mode) as front:
            fake.happy_path(exit_code=0, output=script)
            with self.launch(front) as run:
                run.read_until(self.output_frames[0][-16:])
                started = time.monotonic()
                run.write(self.input_pieces[0])
                r = run.wait()
                elapsed_s = time.monotonic() - started
            self.assertEqual(r.status, 1, (r.stderr, len(r.stdout), front.connections()))
            fatal = [line for line in r.stderr_lines() if line["level"] == "fatal"]
            self.assertEqual(len(fatal), 1, r.stderr)
            self.assertIn(REFUSED, fatal[0]["error"])
            self.assertLess(elapsed_s, 5 + exit_delay_s())
            # What came before the request arrived whole and in order.
            expected = b"".join(self.output_frames)
            self.assertGreaterEqual(len(r.stdout), FRAME_BYTES)
            self.assertTrue(expected.startswith(r.stdout), "the output arrived changed")
            report = front.streamed(RENEGOTIATE_AFTER)
            self.assertEqual(report["renegotiations"], "1", report)
            self.assertIn("no renegotiation", report["end"])


if __name__ == "__main__":
    unittest.main()
