#!/usr/bin/env python3
"""The least a client can spend: a bare reader of a stream, and the engine's
own time for a start.

    python3 bench/floor.py SOCKET CONTAINER BYTES
    python3 bench/floor.py start SOCKET CONTAINER

Creates an exec of `head -c BYTES /dev/zero` (no TTY) in CONTAINER, attaches
to it on the engine's Unix SOCKET and receives every byte of the multiplexed
stream into one reused buffer, writing nothing and parsing nothing.  Run it
under vornex_bench_spawn to see the CPU that the kernel's socket copies and
wake-ups alone cost for that stream; no client can do less.  Prints the
number of bytes received (payload and frame headers).

`start` makes the launcher's requests for `true` in CONTAINER (by name, as
the launcher is given it) on the engine's Unix SOCKET, each sent as soon as
the answer before it is in: GET /_ping, the list filtered by name, inspect,
exec create, exec start attached (on a second connection, opened before the
first request), and the exec's inspect after the stream has ended.  It
prints, as JSON, the seconds from the first request's send to the last
answer: the time the engine itself takes, which no client can beat; the
interpreter's own start is outside it.
"""

import json
import socket
import sys
import time
import urllib.parse


def request(path, method, target, body, upgrade=False):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    data = json.dumps(body).encode()
    head = (f"{method} {target} HTTP/1.1\r\nHost: docker\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n")
    head += "Connection: Upgrade\r\nUpgrade: tcp\r\n" if upgrade else "Connection: close\r\n"
    sock.sendall(head.encode() + b"\r\n" + data)
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError(f"{target}: the engine closed the connection")
        answer += chunk
    head, rest = answer.split(b"\r\n\r\n", 1)
    return sock, head.decode(errors="replace"), rest


class KeptAlive:
    """One kept-alive HTTP/1.1 connection; answers with Content-Length or
    chunked bodies."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise RuntimeError("the engine closed the connection")
        self.buffer += chunk

    def _line(self):
        while b"\r\n" not in self.buffer:
            self._more()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def _exactly(self, n):
        while len(self.buffer) < n:
            self._more()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def request(self, method, target, body=None):
        data = json.dumps(body).encode() + b"\n" if body is not None else b""
        head = f"{method} {target} HTTP/1.1\r\nHost: api.moby.localhost\r\n"
        if method == "POST":
            head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
        self.sock.sendall(head.encode() + b"\r\n" + data)
        status = int(self._line().split()[1])
        fields = {}
        while line := self._line():
            name, _, value = line.decode().partition(":")
            fields[name.strip().lower()] = value.strip()
        if "content-length" in fields:
            answer = self._exactly(int(fields["content-length"]))
        elif fields.get("transfer-encoding", "").lower() == "chunked":
            answer = b""
            while size := int(self._line().split(b";")[0], 16):
                answer += self._exactly(size)
                self._exactly(2)
            self._line()
        else:
            answer = b""
        if status >= 300:
            raise RuntimeError(f"{method} {target}: {status} {answer[:200]!r}")
        return fields, answer


def start(path, name):
    requests = KeptAlive(path)
    attach = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    attach.connect(path)
    began = time.perf_counter()
    fields, _ = requests.request("GET", "/_ping")
    version = "/v" + fields.get("api-version", "1.41")
    filters = urllib.parse.quote(json.dumps({"name": [name]}))
    _, answer = requests.request("GET", f"{version}/containers/json?filters={filters}&limit=0")
    container = json.loads(answer)[0]["Id"]
    requests.request("GET", f"{version}/containers/{container}/json")
    _, answer = requests.request("POST", f"{version}/containers/{container}/exec",
                                 {"AttachStdin": True, "AttachStdout": True,
                                  "AttachStderr": True, "Cmd": ["true"]})
    exec_id = json.loads(answer)["Id"]
    body = json.dumps({"Detach": False, "Tty": False}).encode() + b"\n"
    attach.sendall((f"POST {version}/exec/{exec_id}/start HTTP/1.1\r\n"
                    "Host: api.moby.localhost\r\nContent-Type: application/json\r\n"
                    f"Connection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: {len(body)}"
                    "\r\n\r\n").encode() + body)
    seen = b""
    while b"\r\n\r\n" not in seen:
        chunk = attach.recv(65536)
        if not chunk:
            raise RuntimeError("exec start: the engine closed the connection")
        seen += chunk
    if b" 101 " not in seen.split(b"\r\n")[0] and b" 200 " not in seen.split(b"\r\n")[0]:
        raise RuntimeError(f"exec start: {seen[:200]!r}")
    attach.shutdown(socket.SHUT_WR)  # the input is empty, as the launcher's /dev/null
    while attach.recv(65536):
        pass
    _, answer = requests.request("GET", f"{version}/exec/{exec_id}/json")
    took = time.perf_counter() - began
    if json.loads(answer).get("ExitCode") != 0:
        raise RuntimeError(f"exec inspect: {answer[:200]!r}")
    print(json.dumps({"engine_s": took}))


def main():
    if sys.argv[1] == "start":
        start(sys.argv[2], sys.argv[3])
        return
    path, container, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sock, head, rest = request(path, "POST", f"/containers/{container}/exec",
                               {"AttachStdout": True, "AttachStderr": True,
                                "Cmd": ["head", "-c", str(size), "/dev/zero"]})
    while chunk := sock.recv(65536):
        rest += chunk
    sock.close()
    if " 201 " not in head.split("\r\n")[0]:
        raise RuntimeError(f"exec create: {head.splitlines()[0]}")
    exec_id = json.loads(rest[rest.index(b"{"):rest.rindex(b"}") + 1])["Id"]
    sock, head, rest = request(path, "POST", f"/exec/{exec_id}/start",
                               {"Detach": False, "Tty": False}, upgrade=True)
    if " 101 " not in head.split("\r\n")[0]:
        raise RuntimeError(f"exec start: {head.splitlines()[0]}")
    buffer = bytearray(256 * 1024)
    view = memoryview(buffer)
    total = len(rest)
    while n := sock.recv_into(view):
        total += n
    print(total)


if __name__ == "__main__":
    main()
