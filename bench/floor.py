#!/usr/bin/env python3
"""The least a client can spend on a stream from the engine: a bare reader.

    python3 bench/floor.py SOCKET CONTAINER BYTES

Creates an exec of `head -c BYTES /dev/zero` (no TTY) in CONTAINER, attaches
to it on the engine's Unix SOCKET and receives every byte of the multiplexed
stream into one reused buffer, writing nothing and parsing nothing.  Run it
under vornex_bench_spawn to see the CPU that the kernel's socket copies and
wake-ups alone cost for that stream; no client can do less.  Prints the
number of bytes received (payload and frame headers).
"""

import json
import socket
import sys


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


def main():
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
