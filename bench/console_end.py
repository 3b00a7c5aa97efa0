#!/usr/bin/env python3
"""What a client does to the command's input and what it leaves behind, the
launcher beside the stock client, on each engine of tests/e2e/engine.py.

    sudo python3 bench/console_end.py --launcher BIN --spawn BIN
                 [--client NAME=ARGV0 ...] [--kinds docker20,docker26,podman] [--runs 50]

Clients: `vornex` (--launcher), Debian 12's `docker` 20.10 and, when the
machine has one, /usr/local/bin/docker (a newer static client), each as
`docker exec -it` (what a user types at a terminal) and `docker exec -i`;
--client adds another launcher build (NAME=PATH), e.g. the one before a change.

Scenarios (standard output always a terminal):

  exact       a file with control bytes, CR, a 10001-byte line and no final
              newline as standard input: what the command received
              (sha256sum and wc -c) against the file's own figures
  piped-sh    `printf 'echo hi\\n' | CLIENT sh`, --runs times: runs that gave
              "hi" and status 0, and runs that hung (10 s)
  left:*      whether the command still runs in the container 2 s after the
              client ended: `CLIENT yes | head -1`; TERM to the client during
              a TTY run of an interactive shell; the engine connection of a TTY
              run cut (tests/e2e/fixture.py's CuttableRelay); a detach
              (Ctrl-P Ctrl-Q)

Every client runs under vornex_bench_spawn --private-mounts, so the
launcher's /opt marker and log stay off the machine's files.  Prints one
Markdown table per engine.
"""

import argparse
import contextlib
import hashlib
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from bench import engine_running, wait_for  # noqa: E402
from fixture import CuttableRelay  # noqa: E402

DATA = (b"x" * 10000 + b"\n" + b"cr\rhere\n" + b"a\x04b\n" + bytes(range(256))
        + b"tail without newline")


class Client:
    def __init__(self, name, argv0, kind, eng, container, spawn):
        self.name, self.argv0, self.kind = name, argv0, kind  # kind: vornex, -it, -i
        self.eng, self.container, self.spawn = eng, container, spawn
        base = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TERM": "xterm",
                "DOCKER_HOST": eng.docker_host}
        if kind == "vornex":
            self.env = dict(base, USER="root", MV_CONTAINERNAME=container.short)
        else:
            self.env = dict(base, DOCKER_CONFIG=eng.paths.cli_config)

    def argv(self, command, tty=True):
        if self.kind == "vornex":
            return [self.argv0, *command]
        flags = self.kind if tty else "-i"
        return [self.argv0, "exec", flags, self.container.name, *command]

    def popen(self, command, stdin, stdout, ctty=False, env=None, shell_pipe=None):
        """The client under the spawn helper; with shell_pipe, inside
        `bash -c "CLIENT... | shell_pipe"`."""
        argv = self.argv(command)
        if shell_pipe:
            quoted = " ".join("'" + a.replace("'", "'\\''") + "'" for a in argv)
            argv = ["/bin/bash", "-c", f"{quoted} | {shell_pipe}"]
        report_r, report_w = os.pipe()
        helper = [self.spawn, "--report-fd", str(report_w), "--private-mounts"]
        helper += ["--ctty"] if ctty else []
        proc = subprocess.Popen([*helper, "--", *argv], stdin=stdin, stdout=stdout,
                                stderr=stdout, env=dict(self.env, **(env or {})),
                                pass_fds=(report_w,), close_fds=True,
                                start_new_session=not ctty)
        os.close(report_w)
        proc.report_fd = report_r
        return proc


def in_container(eng, container, script):
    return eng.docker("exec", container.name, "sh", "-c", script).stdout


def drain(master, proc, limit_s):
    """Reads the terminal until the client ends; False when it did not end."""
    seen = b""
    deadline = time.monotonic() + limit_s
    while proc.poll() is None and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                seen += os.read(master, 65536)
            except OSError:
                pass
    return seen, proc.poll() is not None


def end(proc):
    """Ends the helper (and the client) if still there; the client's exit
    status from the helper's report, None when it was killed here."""
    if proc.poll() is None:
        with contextlib.suppress(OSError):
            os.killpg(os.getpgid(proc.pid), signal.SIGKILL)
        proc.kill()
    proc.wait()
    with os.fdopen(proc.report_fd, "rb") as f:
        report = f.read()
    return json.loads(report)["status"] if report.strip() else None


def client_pid(proc):
    """The client itself: the spawn helper's child."""
    for _ in range(100):
        with contextlib.suppress(OSError):
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
        time.sleep(0.02)
    raise RuntimeError("no client process")


def exact(client):
    with tempfile.NamedTemporaryFile() as f:
        f.write(DATA)
        f.flush()
        master, slave = pty.openpty()
        tag = uuid.uuid4().hex[:8]
        script = f"f=/tmp/in-{tag}; cat > $f; sha256sum < $f; wc -c < $f; rm -f $f"
        with open(f.name, "rb") as source:
            proc = client.popen(["sh", "-c", script], source, slave)
        os.close(slave)
        out, ended = drain(master, proc, 20)
        os.close(master)
        end(proc)
    if not ended:
        return "hangs"
    if b"not a TTY" in out:
        return "refused: the input device is not a TTY"
    want = hashlib.sha256(DATA).hexdigest().encode()
    count = [line for line in out.replace(b"\r", b"").split(b"\n") if line.strip().isdigit()]
    got = int(count[-1]) if count else None
    if want in out and got == len(DATA):
        return f"exact ({len(DATA)} bytes)"
    if got is None:
        return "no figures: the command ended early"
    return f"{got} of {len(DATA)} bytes, SHA-256 {'same' if want in out else 'differs'}"


def piped_shell(client, runs):
    good = hung = 0
    for _ in range(runs):
        master, slave = pty.openpty()
        r, w = os.pipe()
        os.write(w, b"echo hi\n")
        os.close(w)
        proc = client.popen(["sh"], r, slave)
        os.close(r)
        os.close(slave)
        out, ended = drain(master, proc, 10)
        os.close(master)
        status = end(proc)
        if not ended:
            hung += 1
        elif status == 0 and b"hi" in out:
            good += 1
    return f"{good} of {runs} right, {hung} hung"


def alive_after_2_s(client, pid_file):
    time.sleep(2)
    out = in_container(client.eng, client.container,
                       f"p=$(cat {pid_file} 2>/dev/null); [ -z \"$p\" ] && echo never; "
                       f"[ -n \"$p\" ] && kill -0 $p 2>/dev/null && echo alive && kill -9 $p; "
                       f"rm -f {pid_file}")
    if b"never" in out:
        return "never started"
    return "left running" if b"alive" in out else "ended"


def left_head(client):
    pid_file = f"/tmp/yes-{uuid.uuid4().hex[:8]}"
    proc = client.popen(["sh", "-c", f"echo $$ > {pid_file}; exec yes"], subprocess.DEVNULL,
                        subprocess.DEVNULL,
                        shell_pipe="head -1 >/dev/null; exit ${PIPESTATUS[0]}")
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        end(proc)
        return "client hung"
    status = end(proc)
    return alive_after_2_s(client, pid_file) + f" (client status {status})"


def tty_run(client, command, act):
    """A TTY run on a terminal of its own; act(master, pid) once it is under
    way; the client's end within 10 s."""
    master, slave = pty.openpty()
    proc = client.popen(command, slave, slave, ctty=True)
    os.close(slave)
    try:
        act(master, client_pid(proc))
        _, ended = drain(master, proc, 10)
    finally:
        end(proc)
        os.close(master)
    return ended


def left_term(client):
    pid_file = f"/tmp/shell-{uuid.uuid4().hex[:8]}"

    def act(master, pid):
        wait_for(master, b"#", 5)
        os.write(master, f"echo $$ > {pid_file}; echo re''ady\r".encode())
        wait_for(master, b"ready")
        os.kill(pid, signal.SIGTERM)

    ended = tty_run(client, ["sh", "-i"], act)
    return alive_after_2_s(client, pid_file) + ("" if ended else " (client did not end)")


def left_cut(client):
    pid_file = f"/tmp/cut-{uuid.uuid4().hex[:8]}"
    with CuttableRelay(client.eng.socket) as relay:
        saved = client.env["DOCKER_HOST"]
        client.env["DOCKER_HOST"] = relay.url

        def act(master, pid):
            wait_for(master, b"ready")
            relay.cut()

        try:
            ended = tty_run(client, ["sh", "-c", f"echo $$ > {pid_file}; echo ready; "
                                     "exec sleep 300"], act)
        finally:
            client.env["DOCKER_HOST"] = saved
    return alive_after_2_s(client, pid_file) + ("" if ended else " (client did not end)")


def left_detach(client):
    pid_file = f"/tmp/detach-{uuid.uuid4().hex[:8]}"

    def act(master, pid):
        wait_for(master, b"ready")
        os.write(master, b"\x10\x11")

    ended = tty_run(client, ["sh", "-c", f"echo $$ > {pid_file}; echo ready; exec sleep 300"],
                    act)
    return alive_after_2_s(client, pid_file) + ("" if ended else " (client did not end)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True, help="the launcher; - for none")
    parser.add_argument("--spawn", required=True)
    parser.add_argument("--client", action="append", default=[],
                        help="NAME=PATH of another launcher build")
    parser.add_argument("--kinds", default="docker20,docker26,podman")
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--no-stock", action="store_true", help="the launchers alone")
    parser.add_argument("--downloads", default="/tmp/vornex-bench-downloads")
    args = parser.parse_args()

    stock = [] if args.no_stock else [("docker 20.10", "/usr/bin/docker")]
    if os.access("/usr/local/bin/docker", os.X_OK) and not args.no_stock:
        version = subprocess.run(["/usr/local/bin/docker", "--version"], capture_output=True,
                                 text=True).stdout.split(",")[0].replace("Docker version ", "")
        stock.append((f"docker {version}", "/usr/local/bin/docker"))
    launchers = [] if args.launcher == "-" else [("vornex", args.launcher)]
    launchers += [tuple(item.split("=", 1)) for item in args.client]
    scenarios = [
        ("exact input", exact),
        (f"piped shell, {args.runs} runs", lambda c: piped_shell(c, args.runs)),
        ("left: `yes \\| head -1`", left_head),
        ("left: TERM, interactive shell", left_term),
        ("left: connection cut", left_cut),
        ("left: detach", left_detach),
    ]
    for kind in args.kinds.split(","):
        state = f"/tmp/vornex-console-end-{kind}"
        with engine_running(state, kind, args.downloads) as eng, eng.container() as container:
            clients = [(name, "vornex", path) for name, path in launchers]
            for name, path in stock:
                clients += [(f"{name} exec -it", "-it", path), (f"{name} exec -i", "-i", path)]
            print(f"\n### {kind}: engine {eng.version}, API {eng.api_version}\n")
            print("| scenario | " + " | ".join(name for name, _, _ in clients) + " |")
            print("|---" * (len(clients) + 1) + "|")
            for title, scenario in scenarios:
                cells = []
                for name, flavour, path in clients:
                    client = Client(name, path, flavour, eng, container, args.spawn)
                    if flavour == "-i" and title.startswith("left:") and "head" not in title:
                        cells.append("(no TTY)")
                        continue
                    try:
                        cells.append(scenario(client))
                    except Exception as error:  # one failed cell, not the table
                        cells.append(f"error: {error}")
                print(f"| {title} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
