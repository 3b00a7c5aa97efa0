"""A scripted container engine: a small HTTP/1.1 server on a Unix socket (or
on 127.0.0.1) that answers what a test sets per route and records every
request.  It shows faults a real engine will not produce on demand.

    with FakeEngine() as fake:                       # fake.url: unix:///tmp/.../engine.sock
        fake.route("GET", r"/v1\\.41/info", body={"ID": "x"})
        fake.route("GET", r"/v[\\d.]+/containers/json", status=500, body={"message": "boom"})
        fake.route("GET", r"/.*/info", raw=b"garbage\\r\\n\\r\\n")   # not HTTP at all
        stream = Upgrade([frame(1, b"out"), Delay(0.2), WaitFor(b"in"), frame(2, b"err")])
        fake.route("POST", r"/v1\\.41/exec/[^/]+/start", upgrade=stream)
        ... run the launcher with DOCKER_HOST=fake.url ...
        fake.requests[0].method, .path, .query, .headers, .body, .json(), .time
        stream.received                              # bytes the client sent after the upgrade

    with FakeEngine() as fake, TlsFront(fake, cert, key) as front:   # the same behind TLS
        ... DOCKER_HOST=front.url ...

Routes: `method` and a regular expression matched against the whole path
(without the query); the route set last wins.  An answer is a status,
headers and a body (dict or list: sent as JSON), or `raw` bytes sent as the
whole response (or a function given the socket, which sends what it likes:
an answer without end), or `drop` (close without answering), or `upgrade`; `delay_s`
waits first; `handler(request)` may instead return the keyword arguments of
an answer.  Unmatched requests get 404 {"message":"page not found"}.
`happy_path()` sets up a whole successful run.
"""

import contextlib
import http
import json
import os
import re
import select
import shutil
import socket
import ssl
import struct
import tempfile
import threading
import time
import urllib.parse

RAW_STREAM_HEAD = (b"HTTP/1.1 101 UPGRADED\r\n"
                   b"Content-Type: application/vnd.docker.raw-stream\r\n"
                   b"Connection: Upgrade\r\n"
                   b"Upgrade: tcp\r\n\r\n")


def frame(stream, data):
    """One frame of the engine's multiplexed output: stream 0 stdin, 1 stdout,
    2 stderr; three zero bytes; the payload length, big-endian uint32."""
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">BxxxI", stream, len(data)) + data


class Delay:
    def __init__(self, seconds):
        self.seconds = seconds


class WaitFor:
    """In an upgrade script: wait until the client has sent `pattern`."""

    def __init__(self, pattern, timeout_s=10):
        self.pattern, self.timeout_s = pattern, timeout_s


class WaitForEnd:
    """In an upgrade script: wait until the client has ended its input."""

    def __init__(self, timeout_s=10):
        self.timeout_s = timeout_s


class Upgrade:
    """The raw stream after POST /exec/{id}/start.  `script` items are bytes
    to send, Delay, WaitFor, WaitForEnd, or a function that is given the socket (to send
    more than is worth holding in memory).  `end`: "close" (half-close, then close once
    the client is done), "drop" (close both ways at once; a reset over TCP:
    the engine died) or "hold"
    (keep it open until the engine is closed).  The state describes the last
    connection that used it."""

    def __init__(self, script=(), end="close"):
        if end not in ("close", "drop", "hold"):
            raise ValueError("end is close, drop or hold")
        self.script, self.end = list(script), end
        self.received = b""
        self.started = threading.Event()        # the 101 answer went out
        self.client_closed = threading.Event()  # the client half-closed or went away
        self.finished = threading.Event()       # the script ran to its end
        self._changed = threading.Condition()

    def wait_received(self, pattern, timeout_s=10):
        deadline = time.monotonic() + timeout_s
        with self._changed:
            while pattern not in self.received:
                left = deadline - time.monotonic()
                if left <= 0 or self.client_closed.is_set():
                    raise AssertionError(f"client did not send {pattern!r}; got {self.received!r}")
                self._changed.wait(min(left, 0.1))

    def _add(self, data):
        with self._changed:
            if data:
                self.received += data
            else:
                self.client_closed.set()
            self._changed.notify_all()


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        parsed = urllib.parse.urlsplit(target)
        self.target = target
        self.path = parsed.path
        self.query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        self.headers = headers          # lower-case names
        self.body = body
        self.time = time.monotonic()    # when it arrived, for tests of pacing

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<{self.method} {self.target}>"


class _Route:
    def __init__(self, method, pattern, answer):
        self.method, self.pattern, self.answer = method, re.compile(pattern), answer


class ConnectionServer:
    """A listening socket whose every connection is served by handle(conn)
    in a thread of its own; close() stops taking new ones.  Subclasses bind
    self._server and call self._start()."""

    def _start(self):
        self._server.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        with contextlib.suppress(OSError):
            self._server.shutdown(socket.SHUT_RDWR)
        self._server.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            if not self.admit(conn):
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def admit(self, conn):
        """Whether conn is to be served; False ends the accepting."""
        return True


class FakeEngine(ConnectionServer):
    def __init__(self, tcp=False, socket_mode=0o666):
        self._routes = []
        self._requests = []
        self.errors = []        # failures inside scripts (a WaitFor that timed out)
        self._lock = threading.Condition()
        self._connections = set()
        self._closed = False
        self._dir = None
        if tcp:
            self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._server.bind(("127.0.0.1", 0))
            self.socket_path = None
            self.url = "tcp://127.0.0.1:%d" % self._server.getsockname()[1]
        else:
            self._dir = tempfile.mkdtemp(prefix="vornex-fake-", dir="/tmp")
            os.chmod(self._dir, 0o755)
            self.socket_path = os.path.join(self._dir, "engine.sock")
            self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._server.bind(self.socket_path)
            os.chmod(self.socket_path, socket_mode)
            self.url = "unix://" + self.socket_path
        self._start()

    # -- set-up --------------------------------------------------------------
    def route(self, method, pattern, status=200, body=None, headers=None, raw=None,
              drop=False, upgrade=None, delay_s=0, handler=None):
        answer = handler or dict(status=status, body=body, headers=headers, raw=raw, drop=drop,
                                 upgrade=upgrade, delay_s=delay_s)
        with self._lock:
            self._routes.append(_Route(method, pattern, answer))

    def happy_path(self, container_id="c0ffee" * 10 + "0123", exec_id="e7ec" * 16,
                   exit_code=0, pid=31337, output=(), end="close"):
        """Answers for a whole successful run; returns the Upgrade of the
        attach, whose script is `output` (bytes, frames, Delay, WaitFor)."""
        v = r"/v[\d.]+"
        stream = Upgrade(output, end)
        self.route("GET", r"/_ping", raw=None, body="OK", headers={"Content-Type": "text/plain"})
        self.route("GET", v + "/info", body={"ID": "FAKE", "Name": "fake-engine",
                                             "ServerVersion": "20.10.24"})
        self.route("GET", v + "/containers/json",
                   body=[{"Id": container_id, "Names": ["/mirevast_web"], "State": "running"}])
        self.route("GET", f"{v}/containers/{container_id}/json",
                   body={"Id": container_id, "State": {"Running": True}})
        self.route("POST", f"{v}/containers/{container_id}/exec", status=201, body={"Id": exec_id})
        self.route("POST", f"{v}/exec/{exec_id}/start", upgrade=stream)
        self.route("POST", f"{v}/exec/{exec_id}/resize", status=201, body="")
        self.route("GET", f"{v}/exec/{exec_id}/json",
                   body={"ID": exec_id, "Running": False, "ExitCode": exit_code, "Pid": pid})
        return stream

    # -- what happened -------------------------------------------------------
    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def wait_for(self, method, pattern, timeout_s=10):
        """The first recorded request that matches; waits for it to arrive."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout_s
        with self._lock:
            while True:
                for req in self._requests:
                    if req.method == method and regex.fullmatch(req.path):
                        return req
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {method} {pattern} within {timeout_s}s; "
                                         f"saw {self._requests}")
                self._lock.wait(left)

    # -- life ----------------------------------------------------------------
    def close(self):
        with self._lock:
            self._closed = True
            connections = list(self._connections)
        super().close()
        for conn in connections:
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_RDWR)
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)

    def admit(self, conn):
        # Each connection is kept, to be shut down by close().
        with self._lock:
            if self._closed:
                conn.close()
                return False
            self._connections.add(conn)
        return True

    # -- one connection -----------------------------------------------------
    def handle(self, conn):
        buffered = b""
        try:
            while True:
                head, buffered = self._read_head(conn, buffered)
                if head is None:
                    return
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                body, buffered = self._read_body(conn, buffered, headers)
                req = Request(method, target, headers, body)
                with self._lock:
                    self._requests.append(req)
                    self._lock.notify_all()
                    answer = self._find(req)
                if callable(answer):
                    answer = dict(dict(status=200, body=None, headers=None, raw=None, drop=False,
                                       upgrade=None, delay_s=0), **answer(req))
                if answer["delay_s"]:
                    time.sleep(answer["delay_s"])
                if answer["drop"]:
                    return
                if callable(answer["raw"]):
                    answer["raw"](conn)
                    return
                if answer["raw"] is not None:
                    conn.sendall(answer["raw"])
                    return
                if answer["upgrade"] is not None:
                    self._run_upgrade(conn, answer["upgrade"], buffered)
                    return
                conn.sendall(self._response(answer))
                if headers.get("connection", "").lower() == "close":
                    return
        except (OSError, ValueError):
            return
        except Exception as err:  # noqa: BLE001 - a script's failure belongs to the test
            with self._lock:
                self.errors.append(err)
        finally:
            with self._lock:
                self._connections.discard(conn)
            with contextlib.suppress(OSError):
                conn.close()

    def _find(self, req):
        for route in reversed(self._routes):
            if route.method == req.method and route.pattern.fullmatch(req.path):
                return route.answer
        return dict(status=404, body={"message": "page not found"}, headers=None, raw=None,
                    drop=False, upgrade=None, delay_s=0)

    @staticmethod
    def _recv(conn):
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError
        return chunk

    def _read_head(self, conn, buffered):
        while b"\r\n\r\n" not in buffered:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return None, b""
            if not chunk:
                return None, b""
            buffered += chunk
        head, _, rest = buffered.partition(b"\r\n\r\n")
        return head, rest

    def _read_body(self, conn, buffered, headers):
        try:
            if headers.get("transfer-encoding", "").lower() == "chunked":
                body = b""
                while True:
                    while b"\r\n" not in buffered:
                        buffered += self._recv(conn)
                    size_line, _, buffered = buffered.partition(b"\r\n")
                    size = int(size_line.split(b";")[0], 16)
                    while len(buffered) < size + 2:
                        buffered += self._recv(conn)
                    body, buffered = body + buffered[:size], buffered[size + 2:]
                    if size == 0:
                        return body, buffered
            length = int(headers.get("content-length", "0"))
            while len(buffered) < length:
                buffered += self._recv(conn)
            return buffered[:length], buffered[length:]
        except EOFError as err:
            raise ValueError("client went away inside a request") from err

    @staticmethod
    def _response(answer):
        body, headers = answer["body"], dict(answer["headers"] or {})
        if isinstance(body, (dict, list)):
            body = (json.dumps(body) + "\n").encode()
            headers.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        body = body or b""
        headers.setdefault("Api-Version", "1.41")
        headers.setdefault("Server", "fake-engine")
        headers.setdefault("Content-Length", str(len(body)))
        try:
            reason = http.HTTPStatus(answer["status"]).phrase
        except ValueError:
            reason = "Status"
        head = f"HTTP/1.1 {answer['status']} {reason}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        return head.encode("latin-1") + body

    def _run_upgrade(self, conn, stream, early_bytes):
        stream.received = b""
        stream.client_closed.clear()
        stream.finished.clear()
        conn.sendall(RAW_STREAM_HEAD)
        if early_bytes:
            stream._add(early_bytes)
        stream.started.set()

        def read_client():
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    chunk = b""
                stream._add(chunk)
                if not chunk:
                    return

        reader = threading.Thread(target=read_client, daemon=True)
        reader.start()
        for item in stream.script:
            if isinstance(item, Delay):
                time.sleep(item.seconds)
            elif isinstance(item, WaitFor):
                stream.wait_received(item.pattern, item.timeout_s)
            elif isinstance(item, WaitForEnd):
                if not stream.client_closed.wait(item.timeout_s):
                    raise AssertionError(f"client did not end its input; got {stream.received!r}")
            elif callable(item):
                item(conn)
            else:
                conn.sendall(item)
        stream.finished.set()
        if stream.end == "drop":
            # No orderly end: the engine died under the client.  Over TCP the
            # zero linger turns the close into a reset.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_RD)  # wakes the reader without a FIN
            reader.join(5)
            return
        if stream.end == "close":
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_WR)
            stream.client_closed.wait(10)
        else:
            while not self._closed and not stream.client_closed.wait(0.2):
                pass
        with contextlib.suppress(OSError):
            conn.shutdown(socket.SHUT_RDWR)  # close() alone would not wake the reader
        reader.join(5)


class TlsFront(ConnectionServer):
    """A TLS-terminating proxy on 127.0.0.1 in front of a FakeEngine on a Unix
    socket, as strict as a server with OpenSSL 3's defaults: a connection
    whose TCP stream ends without a TLS close_notify has been truncated, and
    is dropped both ways at once, nothing more passed on.  The client's
    close_notify ends the input towards the engine (a half-close), and the
    engine's output still flows back; the engine's end becomes a close_notify
    and the end of the socket (with close_notify=False the end of the socket
    alone, a cut stream).  `version` pins the protocol (ssl.TLSVersion).
    url: tcp://127.0.0.1:PORT."""

    def __init__(self, fake, cert_file, key_file, version=None, close_notify=True):
        self._fake = fake
        self._close_notify = close_notify
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(cert_file, key_file)
        # OpenSSL 3's own default; some Pythons turn it off (3.10 and 3.11).
        self._context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
        if version is not None:
            self._context.minimum_version = self._context.maximum_version = version
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.bind(("127.0.0.1", 0))
        self.url = "tcp://127.0.0.1:%d" % self._server.getsockname()[1]
        self._start()

    def handle(self, client):
        # One thread drives both directions of a session through memory BIOs:
        # an OpenSSL session is not to be used by two threads at once.
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        session = self._context.wrap_bio(incoming, outgoing, server_side=True)
        handshaken = False
        client_open = upstream_open = True

        def flush():
            data = outgoing.read()
            if data:
                client.sendall(data)

        try:
            upstream.connect(self._fake.socket_path)
            while client_open or upstream_open:
                watched = ([client] if client_open else []) + (
                    [upstream] if upstream_open and handshaken else [])
                readable, _, _ = select.select(watched, [], [], 60)
                if not readable:
                    return
                if client in readable:
                    data = client.recv(65536)
                    if data:
                        incoming.write(data)
                    else:
                        incoming.write_eof()
                    if not handshaken:
                        try:
                            session.do_handshake()
                            handshaken = True
                        except ssl.SSLWantReadError:
                            pass
                        flush()
                    while handshaken and client_open:
                        try:
                            plain = session.read(65536)
                        except ssl.SSLWantReadError:
                            break
                        except ssl.SSLEOFError:  # truncated: dropped both ways
                            return
                        if not plain:  # the close_notify: the input has ended
                            client_open = False
                            upstream.shutdown(socket.SHUT_WR)
                        else:
                            upstream.sendall(plain)
                    flush()
                    if not data and not handshaken:
                        return
                if upstream in readable:
                    data = upstream.recv(65536)
                    if data:
                        session.write(data)
                    else:
                        upstream_open = False
                        if not self._close_notify:
                            # A bare end (FIN), never a reset: what the
                            # launcher still sends is read and dropped.
                            flush()
                            client.shutdown(socket.SHUT_WR)
                            client.settimeout(10)
                            with contextlib.suppress(OSError):
                                while client.recv(65536):
                                    pass
                            return
                        with contextlib.suppress(ssl.SSLWantReadError):
                            session.unwrap()
                        client_open = False
                    flush()
            client.shutdown(socket.SHUT_WR)
        except (OSError, ssl.SSLError):
            return
        finally:
            upstream.close()
            client.close()
