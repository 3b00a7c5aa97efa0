#!/usr/bin/env python3
"""A slow link for the benchmark: a TCP relay that delays every chunk.

    python3 bench/relay.py TARGET_HOST:PORT DELAY_MS
    python3 bench/relay.py unix:SOCKET_PATH DELAY_MS

Listens on a free port of 127.0.0.1, prints it on a line of its own, and
relays every connection to the target, printing a line "+" for each one
accepted (the benchmark counts a client's connections, over TLS its
handshakes) and a line "." for each round trip, that is each time bytes
come back from the target after the client has sent some (a TLS
handshake's exchange counts as one, so does each request with its answer).  Each chunk read in either direction
is written on DELAY_MS later; chunks behind it keep flowing meanwhile, so it
adds latency, not a bandwidth cap (a round trip costs 2 x DELAY_MS).  A
closed side is passed on after the chunks before it.  Runs until killed.
"""

import socket
import sys
import threading
import time
import queue


class Turns:
    """Round trips of one connection: answers that follow bytes sent."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = False

    def chunk(self, upstream):
        with self.lock:
            if upstream:
                self.sent = True
            elif self.sent:
                self.sent = False
                print(".", flush=True)


def pump(src, dst, delay_s, turns=None, upstream=False):
    """Reads src and writes each chunk to dst delay_s after it arrived."""
    pending = queue.Queue()

    def writer():
        while True:
            due, chunk = pending.get()
            left = due - time.monotonic()
            if left > 0:
                time.sleep(left)
            if not chunk:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                dst.sendall(chunk)
            except OSError:
                return

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    while True:
        try:
            chunk = src.recv(1 << 16)
        except OSError:
            chunk = b""
        pending.put((time.monotonic() + delay_s, chunk))
        if turns and chunk:
            turns.chunk(upstream)
        if not chunk:
            break
    thread.join()


def connect(target):
    if target.startswith("unix:"):
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            upstream.connect(target[len("unix:"):])
        except OSError:
            upstream.close()
            raise
        return upstream
    host, port = target.rsplit(":", 1)
    upstream = socket.create_connection((host, int(port)))
    upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return upstream


def serve(client, target, delay_s):
    try:
        upstream = connect(target)
    except OSError:
        client.close()
        return
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    turns = Turns()
    there = threading.Thread(target=pump, args=(client, upstream, delay_s, turns, True),
                             daemon=True)
    there.start()
    pump(upstream, client, delay_s, turns, False)
    there.join()
    client.close()
    upstream.close()



def main():
    target = sys.argv[1]
    delay_s = float(sys.argv[2]) / 1000
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        print("+", flush=True)
        threading.Thread(target=serve, args=(client, target, delay_s),
                         daemon=True).start()


if __name__ == "__main__":
    main()
