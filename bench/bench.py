#!/usr/bin/env python3
"""The launcher against the engine's stock clients (`docker exec`), side by side.

    sudo bench/run.sh [--quick] [--runs N] [--json FILE]        (builds, then runs this)
    sudo python3 bench/bench.py --launcher BIN --spawn BIN [--state DIR] [--quick] ...

Two stock clients: Debian 12's `docker` (20.10, /usr/bin/docker) and the
newest a Debian user can have, the `docker` of Debian unstable's docker-cli
package (trixie's when unstable cannot be reached), fetched into --downloads
with a private apt configuration and unpacked, never installed (--newest
names another binary, or `none`).

Scenarios, each run by every client in the same container of a private engine
(tests/e2e/engine.py, Debian 12's dockerd), after one warm-up run each, then
in turn, the client that goes first changing from round to round:

  start     `true` in the container, start to exit
  roundtrip random bytes through `cat`, no TTY (the output's SHA-256 is
            checked against the input's in the warm-up runs)
  output    bytes from the container (`head -c N /dev/zero`), no TTY
  tty       bytes from the container through a pseudo-terminal
  keys      one key written to the terminal until its echo comes back, N keys

Over the Unix socket the start scenario also times the engine itself: the
launcher's requests sent by a bare client (bench/floor.py start), from the
first request to the last answer, without any process start; that is the
floor for the start.  Beside it, /bin/true under the same measuring helper
("bare process") is what any client spends to be a process at all; the
launcher's wall less both is its own work.

The start scenario also runs on the other engines of tests/e2e/engine.py
(--engines): Debian 13's dockerd as it comes and refusing clients below API
1.44, Debian unstable's dockerd 28.5 as it comes and refusing clients below
API 1.46, and podman's compatible service.  The stock client is Debian 12's
`docker` (20.10, API 1.41) on every engine, told the engine's minimum on the
refusing ones; the launcher is given no API version.

With --endpoints, start and roundtrip run again over the first engine's TCP
endpoints: `tcp` (plain), `tls` (client certificates made here with openssl),
and `tcp-slow` / `tls-slow` through bench/relay.py, which delays every chunk
by --delay-ms in each direction.  Each runs its own private engine (one
dockerd cannot listen with and without TLS at once).

Whole-process figures come from wait4 of the client (vornex_bench_spawn):
wall time, user+system CPU and peak resident memory.  The table shows the
medians and the ratios launcher / each stock client.  The timed runs write to
/dev/null; nothing here judges the timings, a run fails only when a client
fails or its output is wrong.
"""

import argparse
import hashlib
import json
import os
import pty
import select
import statistics
import subprocess
import sys
import termios
import time
import struct
import fcntl
import uuid
import socket
import tempfile
import contextlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import engine as engine_fixture  # noqa: E402

MIB = 1 << 20
LAUNCHER, STOCK, NEWEST, FLOOR = "vornex", "docker", "newest", "floor"
BEFORE = "vornex-before"  # another build of the launcher, e.g. the last release
# /bin/true under the same measuring helper: what any client spends to be a
# process at all (fork, exec, loading, exit, wait), which the floor leaves out.
BARE = "bare process"
LOCAL_CLIENT_TEXT = "Debian 12's /usr/bin/docker"


class Clients:
    """How each client is started for a scenario."""

    def __init__(self, args, eng, container, stock_env=None, docker_host=None, cert_path=None,
                 counter=None):
        self.spawn = args.spawn
        self.launcher = args.launcher
        self.launcher_before = args.launcher_before
        self.docker = args.docker
        self.newest = args.newest
        self.socket = None if docker_host else eng.paths.socket
        self.container = container
        self.counter = counter  # connections through the relay, when there is one
        base = {k: v for k, v in os.environ.items()
                if k in ("PATH", "LANG", "LC_ALL", "TERM", "HOME")}
        base.setdefault("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        base.setdefault("TERM", "xterm")
        base["DOCKER_HOST"] = docker_host or eng.docker_host
        if cert_path:
            base.update(DOCKER_CERT_PATH=cert_path, DOCKER_TLS_VERIFY="1")
        self.env = {
            LAUNCHER: dict(base, USER="root", MV_CONTAINERNAME=container.short),
            BEFORE: dict(base, USER="root", MV_CONTAINERNAME=container.short),
            STOCK: dict(base, DOCKER_CONFIG=eng.paths.cli_config, **(stock_env or {})),
            # The newest client agrees on a version with any of the engines.
            NEWEST: dict(base, DOCKER_CONFIG=eng.paths.cli_config),
            BARE: dict(base),
        }

    def names(self):
        return ([LAUNCHER, STOCK] + ([NEWEST] if self.newest else [])
                + ([BEFORE] if self.launcher_before else []))

    def argv(self, client, command, tty):
        if client == BARE:
            return ["/bin/true"]
        if client in (LAUNCHER, BEFORE):
            return [self.launcher if client == LAUNCHER else self.launcher_before, *command]
        docker = self.newest if client == NEWEST else self.docker
        return [docker, "exec", "-it" if tty else "-i", self.container.name, *command]

    def run(self, client, command, stdin, stdout, tty=False, during=None):
        """Runs one client under the measuring helper; returns its figures.
        stdin/stdout are descriptors; with tty, both are the terminal's slave
        and `during(pid)` runs while the client does."""
        report_r, report_w = os.pipe()
        helper = [self.spawn, "--report-fd", str(report_w), "--private-mounts"]
        helper += ["--ctty"] if tty else []
        if self.counter:
            self.counter()
        proc = subprocess.Popen(
            [*helper, "--", *self.argv(client, command, tty)],
            stdin=stdin, stdout=stdout, stderr=stdout if tty else subprocess.PIPE,
            env=self.env[client], pass_fds=(report_w,), close_fds=True)
        os.close(report_w)
        try:
            extra = during(proc) if during else None
        except BaseException:
            # Whatever the harness failed at, no client is left behind: the
            # helper's child first, then the helper.
            try:
                with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                    for child in f.read().split():
                        os.kill(int(child), 9)
            except OSError:
                pass
            proc.kill()
            proc.wait()
            os.close(report_r)
            raise
        err = proc.stderr.read() if proc.stderr else b""
        proc.wait()
        with os.fdopen(report_r, "rb") as f:
            report = f.read().decode()
        if proc.returncode != 0 or not report:
            raise RuntimeError(f"{client}: the measuring helper failed: "
                               f"{err.decode(errors='replace')}")
        figures = json.loads(report)
        if figures["status"] != 0:
            raise RuntimeError(f"{client}: exit status {figures['status']}: "
                               f"{err.decode(errors='replace')[-2000:]}")
        figures["cpu_s"] = figures["user_s"] + figures["sys_s"]
        if self.counter:
            counted = self.counter()
            figures["connections"] = counted["connections"]
            figures["round_trips"] = counted["round_trips"]
        if extra:
            figures.update(extra)
        return figures


def input_file(size):
    """A file of random bytes, made once and kept in /tmp; its SHA-256."""
    path = f"/tmp/vornex-bench-{size}.bin"
    if not os.path.exists(path) or os.path.getsize(path) != size:
        tmp = path + f".{os.getpid()}"
        with open(tmp, "wb") as f:
            left = size
            while left:
                chunk = os.urandom(min(left, 4 * MIB))
                f.write(chunk)
                left -= len(chunk)
        os.rename(tmp, path)
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            digest.update(chunk)
    return path, digest.hexdigest()


def hash_pipe(clients, client, command, stdin):
    """One run with the output through a pipe; its SHA-256 and size."""
    read_end, write_end = os.pipe()
    digest = hashlib.sha256()
    size = 0

    def drain(proc):
        nonlocal size
        os.close(write_end)
        while chunk := os.read(read_end, 1 << 20):
            digest.update(chunk)
            size += len(chunk)

    try:
        clients.run(client, command, stdin, write_end, during=drain)
    finally:
        os.close(read_end)
    return digest.hexdigest(), size


def open_terminal():
    master, slave = pty.openpty()
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    return master, slave


def read_terminal_until_closed(master, limit_s):
    """Reads the terminal until every holder of its slave is gone."""
    count = 0
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 1.0)
        if not ready:
            continue
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # EIO: the slave's last holder has closed it
            break
        if not chunk:
            break
        count += len(chunk)
    return count


def tty_run(clients, client, size):
    master, slave = open_terminal()

    def during(proc):
        os.close(slave)
        got = read_terminal_until_closed(master, 600)
        return {"bytes": got}

    try:
        figures = clients.run(client, ["head", "-c", str(size), "/dev/zero"], slave, slave,
                              tty=True, during=during)
    finally:
        os.close(master)
    # The container's terminal turns nothing in a run of zeros into more
    # bytes, and the host's is raw: exactly `size` bytes must arrive.
    if figures["bytes"] != size:
        raise RuntimeError(f"{client}: {figures['bytes']} bytes through the terminal, not {size}")
    return figures


def wait_for(master, wanted, limit_s=10.0):
    """Reads the terminal until `wanted` has come; the bytes read."""
    seen = b""
    deadline = time.monotonic() + limit_s
    while wanted not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"no {wanted!r} from the terminal within {limit_s}s "
                               f"(got {seen[-200:]!r})")
        ready, _, _ = select.select([master], [], [], left)
        if ready:
            seen += os.read(master, 4096)
    return seen


def keys_run(clients, client, keys):
    master, slave = open_terminal()

    def during(proc):
        os.close(slave)
        # Until the client has made the terminal raw, the terminal itself
        # would echo: wait for raw mode, then for one echo from the container.
        deadline = time.monotonic() + 20
        while termios.tcgetattr(master)[3] & termios.ECHO:
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError(f"{client}: the terminal never went raw")
            time.sleep(0.005)
        os.write(master, b"\r")
        wait_for(master, b"\n", 20)
        latencies = []
        for i in range(keys):
            start = time.perf_counter_ns()
            os.write(master, b"k")
            wait_for(master, b"k")
            latencies.append((time.perf_counter_ns() - start) / 1e9)
            if i % 500 == 499:  # keep the container's line short
                os.write(master, b"\r")
                wait_for(master, b"\n")
        os.write(master, b"\r\x04")
        read_terminal_until_closed(master, 30)
        latencies.sort()
        return {"key_median_s": statistics.median(latencies),
                "key_p99_s": latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))]}

    try:
        return clients.run(client, ["sh", "-c", "cat >/dev/null"], slave, slave, tty=True,
                           during=during)
    finally:
        os.close(master)


def run_scenario(name, runs, once, clients):
    """Warm-up, then `runs` rounds of every client in turn, the first one
    changing from round to round; samples per client."""
    samples = {client: [] for client in clients}
    for client in clients:
        once(client, warm_up=True)
    for i in range(runs):
        shift = i % len(clients)
        order = clients[shift:] + clients[:shift]
        for client in order:
            samples[client].append(once(client, warm_up=False))
    print(f"  {name}: {runs} runs each", file=sys.stderr, flush=True)
    return samples


def median(samples, key):
    return statistics.median(s[key] for s in samples)


def load_text():
    with open("/proc/loadavg") as f:
        one, five, fifteen = f.read().split()[:3]
    return f"load average {one} {five} {fifteen} on {os.cpu_count()} CPUs"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(directory):
    """A CA, a server pair for 127.0.0.1 and a client pair; returns the
    dockerd arguments and the client's DOCKER_CERT_PATH."""
    def run(*argv):
        subprocess.run(argv, cwd=directory, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def key(name):
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", f"{name}-key.pem")

    key("ca")
    run("openssl", "req", "-x509", "-new", "-key", "ca-key.pem", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=bench-ca")
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1"),
                      ("client", "extendedKeyUsage=clientAuth")):
        key(name)
        run("openssl", "req", "-new", "-key", f"{name}-key.pem", "-out", f"{name}.csr",
            "-subj", f"/CN={name}")
        with open(os.path.join(directory, f"{name}.ext"), "w") as f:
            f.write(ext + "\n")
        run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey",
            "ca-key.pem", "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext",
            "-out", f"{name}-cert.pem")
    client = os.path.join(directory, "client")
    os.makedirs(client)
    for src, dst in (("ca.pem", "ca.pem"), ("client-cert.pem", "cert.pem"),
                     ("client-key.pem", "key.pem")):
        with open(os.path.join(directory, src), "rb") as f, \
                open(os.path.join(client, dst), "wb") as g:
            g.write(f.read())
    d = directory
    return (["--tlsverify", "--tlscacert", f"{d}/ca.pem", "--tlscert", f"{d}/server-cert.pem",
             "--tlskey", f"{d}/server-key.pem"], client)


@contextlib.contextmanager
def relay(target_port, delay_ms):
    """bench/relay.py in front of 127.0.0.1:target_port; yields its port and
    a function that returns the connections it accepted since the last call."""
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "relay.py"),
                             f"127.0.0.1:{target_port}", str(delay_ms)],
                            stdout=subprocess.PIPE, close_fds=True)

    out = proc.stdout.fileno()

    def accepted():
        """The connections accepted and the round trips made since the last call."""
        got = {"connections": 0, "round_trips": 0}
        while select.select([out], [], [], 0.2)[0]:
            chunk = os.read(out, 4096)
            if not chunk:
                break
            got["connections"] += chunk.count(b"+")
            got["round_trips"] += chunk.count(b".")
        return got

    try:
        line = b""
        while not line.endswith(b"\n"):
            line += os.read(out, 1)
        yield int(line), accepted
    finally:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launcher", required=True, help="the vornex binary")
    parser.add_argument("--launcher-before",
                        help="another build of the launcher, run beside the first in the "
                             "same rounds (its rows are marked `before`)")
    parser.add_argument("--spawn", required=True, help="the vornex_bench_spawn helper")
    parser.add_argument("--docker", default="/usr/bin/docker", help="the stock client")
    parser.add_argument("--newest", default="fetch",
                        help="the newest stock client: `fetch` (Debian unstable's docker-cli, "
                             "fetched into --downloads), a binary, or `none`")
    parser.add_argument("--state", default="/tmp/vornex-bench-engine",
                        help="engine state directory; a running engine there is used, "
                             "otherwise one is started there and stopped at the end")
    parser.add_argument("--engines", default="docker26,docker26-min144,docker28,docker28-min146,podman",
                        help="comma-separated KIND[=STATE]: more engines the start scenario runs "
                             "on; one without a running engine at STATE (default "
                             "/tmp/vornex-bench-engine-KIND) is started and stopped at the end; "
                             "'' for none")
    parser.add_argument("--downloads", default="/tmp/vornex-bench-downloads",
                        help="where the engines that are fetched are kept")
    parser.add_argument("--endpoints", default="unix",
                        help="comma-separated: unix (every scenario), and tcp, tls, tcp-slow, "
                             "tls-slow (start and roundtrip, each kind on a private engine of "
                             "the first engine's kind)")
    parser.add_argument("--delay-ms", type=float, default=10.0,
                        help="delay each way of the slow endpoints")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and two runs: a check that the benchmark works")
    parser.add_argument("--runs", type=int, help="timed runs per client and scenario")
    parser.add_argument("--start-runs", type=int, help="timed runs of the start scenario")
    parser.add_argument("--mib", type=int, help="MiB for roundtrip and output")
    parser.add_argument("--tty-mib", type=int, help="MiB through the terminal")
    parser.add_argument("--keys", type=int, help="keys in the latency scenario")
    parser.add_argument("--only", help="comma-separated scenarios to run")
    parser.add_argument("--json", help="write every sample to this file")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench.py: run as root (the launcher needs /opt/Mirevast and /var/log, "
                 "which a private mount namespace provides)")
    quick = args.quick
    args.newest_version = None
    if args.newest == "none":
        args.newest = None
    elif args.newest == "fetch":
        args.newest, args.newest_version = engine_fixture.fetch_newest_cli(args.downloads)
    if args.newest:
        version = subprocess.run([args.newest, "--version"], capture_output=True, text=True)
        args.newest_version = version.stdout.strip() or args.newest_version
        print(f"bench: newest stock client {args.newest}: {args.newest_version}",
              file=sys.stderr, flush=True)
    runs = args.runs or (2 if quick else 5)
    start_runs = args.start_runs or (2 if quick else 20)
    size = (args.mib or (4 if quick else 1024)) * MIB
    tty_size = (args.tty_mib or (2 if quick else 256)) * MIB
    keys = args.keys or (20 if quick else 1000)
    only = set(args.only.split(",")) if args.only else None

    endpoints = list(filter(None, args.endpoints.split(",")))
    known = ("unix", "tcp", "tls", "tcp-slow", "tls-slow")
    if any(e not in known for e in endpoints):
        parser.error(f"--endpoints: each of {', '.join(known)}")
    engines = [("docker20", args.state)]
    for item in filter(None, args.engines.split(",")):
        kind, _, state = item.partition("=")
        engines.append((kind, state or f"/tmp/vornex-bench-engine-{kind}"))
    results = {}
    load_after = None
    with contextlib.ExitStack() as engines_running:
        for n, (kind, state) in enumerate(engines):
            if n == 0 and "unix" not in endpoints:
                continue
            if n > 0 and only and "start" not in only:
                continue
            eng = engines_running.enter_context(engine_running(state, kind, args.downloads))
            # The first engine runs the scenarios asked for, the others the start.
            results.update(run_scenarios(args, eng, only if n == 0 else {"start"}, size,
                                         tty_size, keys, runs, start_runs,
                                         suffix="" if n == 0 else f" {kind}"))
            load_after = load_text()

    remote_only = {"start", "roundtrip"} & (only or {"start", "roundtrip"})
    for tcp_kind in ("tcp", "tls"):
        wanted = [e for e in endpoints if e.split("-")[0] == tcp_kind]
        if not wanted or not remote_only:
            continue
        with tempfile.TemporaryDirectory(prefix="vornex-bench-") as scratch:
            port = free_port()
            extra = ["--host", f"tcp://127.0.0.1:{port}"]
            cert_path = None
            if tcp_kind == "tls":
                tls_args, cert_path = make_certificates(scratch)
                extra += tls_args
            with engine_running(f"{args.state}-{tcp_kind}", engines[0][0], args.downloads,
                                extra) as eng:
                for endpoint in wanted:
                    with contextlib.ExitStack() as stack:
                        port_used, counter = port, None
                        if endpoint.endswith("-slow"):
                            port_used, counter = stack.enter_context(
                                relay(port, args.delay_ms))
                        results.update(run_scenarios(
                            args, eng, remote_only, size, tty_size, keys, runs, start_runs,
                            suffix=f" {endpoint}", docker_host=f"tcp://127.0.0.1:{port_used}",
                            cert_path=cert_path, counter=counter))
                load_after = load_text()

    print_table(results, runs, start_runs, load_after, args.newest_version)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"load_after": load_after, "newest": args.newest_version,
                       "results": results}, f, indent=1)


@contextlib.contextmanager
def engine_running(state, kind, downloads, extra_args=()):
    """The engine of `kind` in state: one already running is used as it is
    (unless extra_args are given, listeners it may lack), otherwise one is
    started with extra_args and stopped afterwards."""
    started = False
    try:
        if extra_args:
            raise RuntimeError("listeners of its own")
        eng = engine_fixture.Engine.running(state)
    except RuntimeError:
        engine_fixture.start(state, kind, downloads, extra_args)
        started = True
        eng = engine_fixture.Engine.running(state)
    try:
        if eng.kind != kind:
            raise RuntimeError(f"the engine at {state} is {eng.kind}, not {kind}")
        yield eng
    finally:
        if started:
            engine_fixture.stop(state, quiet=True)


def run_scenarios(args, eng, only, size, tty_size, keys, runs, start_runs, suffix="",
                  docker_host=None, cert_path=None, counter=None):
    """Every scenario in `only` (all when None) on one engine, over its
    socket or, with docker_host, over that TCP endpoint."""
    name = f"mirevast_b{uuid.uuid4().hex[:12]}"
    # The stock client settles on its own API 1.41, which a refusing
    # engine does not take; it works when told the engine's minimum.
    refusing = eng.kind in engine_fixture.MIN_API_VERSIONS
    stock_env = {"DOCKER_API_VERSION": eng.min_api_version} if refusing else {}
    results = {}
    engine_text = f"{eng.kind}: engine {eng.version}, API {eng.api_version}"
    where = f" over {suffix.strip()}" if docker_host else ""
    with eng.container(name=name) as container:
        clients = Clients(args, eng, container, stock_env, docker_host, cert_path, counter)
        print(f"bench: {engine_text}{where}; {load_text()} before the runs", file=sys.stderr,
              flush=True)
        devnull_r = os.open(os.devnull, os.O_RDONLY)
        devnull_w = os.open(os.devnull, os.O_WRONLY)

        def start_once(client, warm_up):
            if client == FLOOR:
                return floor_start(clients.socket, container.name)
            return clients.run(client, ["true"], devnull_r, devnull_w)

        data_path, data_hash = input_file(size) if not only or "roundtrip" in only else (None, None)

        def roundtrip_once(client, warm_up):
            with open(data_path, "rb") as data:
                if warm_up:
                    got_hash, got_size = hash_pipe(clients, client, ["cat"], data.fileno())
                    if (got_hash, got_size) != (data_hash, size):
                        raise RuntimeError(f"{client}: roundtrip output differs from the input "
                                           f"({got_size} bytes, sha256 {got_hash})")
                    return None
                return clients.run(client, ["cat"], data.fileno(), devnull_w)

        def output_once(client, warm_up):
            cmd = ["head", "-c", str(size), "/dev/zero"]
            if warm_up:
                _, got_size = hash_pipe(clients, client, cmd, devnull_r)
                if got_size != size:
                    raise RuntimeError(f"{client}: {got_size} bytes of output, not {size}")
                return None
            return clients.run(client, cmd, devnull_r, devnull_w)

        scenarios = [
            ("start", start_runs, start_once, "true"),
            ("roundtrip", runs, roundtrip_once, f"{size // MIB} MiB through cat, no TTY"),
            ("output", runs, output_once, f"{size // MIB} MiB out, no TTY"),
            ("tty", runs, lambda c, warm_up: tty_run(clients, c, tty_size),
             f"{tty_size // MIB} MiB out through a terminal"),
            ("keys", runs, lambda c, warm_up: keys_run(clients, c, keys),
             f"{keys} keys to their echo"),
        ]
        try:
            for scenario, count, once, what in scenarios:
                if only and scenario not in only:
                    continue
                names = clients.names()
                if scenario == "start" and clients.socket:
                    names += [FLOOR, BARE]
                results[scenario + suffix] = {
                    "what": f"{what}{where} ({engine_text})",
                    **run_scenario(scenario + suffix, count, once, names)}
        finally:
            os.close(devnull_r)
            os.close(devnull_w)
    return results


def floor_start(socket_path, container):
    """The engine's own time for the launcher's requests of a start."""
    proc = subprocess.run([sys.executable, os.path.join(HERE, "floor.py"), "start", socket_path,
                           container], capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        raise RuntimeError(f"floor.py start failed: {proc.stderr[-2000:]}")
    return json.loads(proc.stdout)


def print_table(results, runs, start_runs, load_after, newest_version=None):
    rows = [("scenario", "figure", "vornex", "docker 20.10", "newest", "ratio 20.10",
             "ratio newest")]

    def text(value, unit, scale):
        if value is None:
            return "-"
        return f"{value * scale:.{3 if scale != 1 / 1024 else 1}f} {unit}"

    def add(scenario, figure, key, unit, scale, who=LAUNCHER):
        got = results[scenario]
        if who not in got:
            return
        if who != LAUNCHER:
            figure += " (before)"
        lv = median(got[who], key)
        sv = median(got[STOCK], key)
        nv = median(got[NEWEST], key) if NEWEST in got else None
        rows.append((scenario, figure, text(lv, unit, scale), text(sv, unit, scale),
                     text(nv, unit, scale), f"{lv / sv:.3f}" if sv else "-",
                     f"{lv / nv:.3f}" if nv else "-"))

    for scenario in results:
        if scenario.startswith("keys"):
            add(scenario, "key median", "key_median_s", "ms", 1000)
            add(scenario, "key p99", "key_p99_s", "ms", 1000)
        else:
            for who in (LAUNCHER, BEFORE):
                add(scenario, "wall", "wall_s", "s", 1, who)
                add(scenario, "CPU", "cpu_s", "s", 1, who)
        if FLOOR in results[scenario]:
            floor = median(results[scenario][FLOOR], "engine_s")
            wall = median(results[scenario][LAUNCHER], "wall_s")
            rows.append((scenario, "engine's own", text(floor, "s", 1), "", "",
                         f"vornex +{(wall - floor) * 1000:.1f} ms", ""))
            if BARE in results[scenario]:
                bare = median(results[scenario][BARE], "wall_s")
                rows.append((scenario, "bare process", text(bare, "s", 1), "", "",
                             f"vornex's own {(wall - floor - bare) * 1000:+.1f} ms", ""))
        add(scenario, "peak RSS", "maxrss_kib", "MiB", 1 / 1024)
        if "connections" in results[scenario][LAUNCHER][0]:
            for who in (LAUNCHER, BEFORE):
                add(scenario, "connections", "connections", "", 1, who)
                add(scenario, "round trips", "round_trips", "", 1, who)
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    print(f"Medians of {runs} runs per client ({start_runs} for start), after a warm-up; "
          f"ratio = vornex / stock client; docker 20.10 is {LOCAL_CLIENT_TEXT}, newest is "
          f"{newest_version or 'not run'}")
    for scenario in results:
        print(f"  {scenario}: {results[scenario]['what']}")
    for i, row in enumerate(rows):
        print("  ".join(cell.ljust(widths[j]) if j < 2 else cell.rjust(widths[j])
                        for j, cell in enumerate(row)))
        if i == 0:
            print("  ".join("-" * w for w in widths))
    print(f"{load_after} after the runs")


if __name__ == "__main__":
    main()
