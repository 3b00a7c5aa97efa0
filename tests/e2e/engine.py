"""A private container engine for the end-to-end tests.

    python3 engine.py start|stop [--state DIR]

`start` runs a dockerd of its own (socket /run/vornex-test-<id>/docker.sock,
its own data, exec and pid paths, no iptables, no bridge, vfs storage), waits
until it answers, and imports a tiny image built from busybox-static.  `stop`
ends that dockerd, its containerd and shims, unmounts what they left and
removes the state.  Both are idempotent.  The state directory comes from
--state or VORNEX_E2E_STATE; <id> is a short hash of its real path, so two
build trees never share an engine and the socket path stays far below the
108 bytes a Unix socket path may hold.

From a test:

    from engine import Engine
    eng = Engine.running()              # fails the test when none was started
    with eng.container() as c:          # a running mirevast_<unique> container
        c.name, c.short, c.id           # mirevast_t<12 hex>, t<12 hex>, <64 hex>
"""

import argparse
import contextlib
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import uuid

IMAGE = "vornex-test:busybox"
# The group that owns the engine's socket; the sandbox's default group file
# gives the `docker` group this ID, so a member may reach the engine.
DOCKER_GID = 4242
BUSYBOX = "/bin/busybox"
START_TIMEOUT_S = 90
STOP_TIMEOUT_S = 30

# Accounts inside the image.  Root and a plain user 1000.
IMAGE_PASSWD = (
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1000:1000:alice:/home/alice:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n"
)
IMAGE_GROUP = "root:x:0:\nalice:x:1000:\nnogroup:x:65534:\n"


def default_state_dir():
    state = os.environ.get("VORNEX_E2E_STATE")
    if not state:
        raise RuntimeError("VORNEX_E2E_STATE is not set and no --state was given")
    return state


class Paths:
    """Where one engine keeps its things."""

    def __init__(self, state_dir):
        self.state = os.path.realpath(state_dir)
        tag = hashlib.sha1(self.state.encode()).hexdigest()[:8]
        self.run = f"/run/vornex-test-{tag}"
        self.socket = os.path.join(self.run, "docker.sock")
        self.exec_root = os.path.join(self.run, "exec")
        self.pidfile = os.path.join(self.run, "dockerd.pid")
        self.data_root = os.path.join(self.state, "data")
        self.log = os.path.join(self.state, "dockerd.log")
        self.info = os.path.join(self.state, "engine.json")
        self.cli_config = os.path.join(self.state, "cli-config")


def ping(socket_path, timeout_s=2.0):
    """True when an engine answers GET /_ping on the socket."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout_s)
            s.connect(socket_path)
            s.sendall(b"GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        return answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"OK")
    except OSError:
        return False


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def _read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def _processes_mentioning(text):
    """PIDs whose command line names `text` (our unique exec root)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    pids.append(int(entry))
        except OSError:
            pass
    return [p for p in pids if p != os.getpid()]


def _mounts_under(roots):
    """Mount points below any of the roots, deepest first."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if any(point == r or point.startswith(r + "/") for r in roots):
                found.append(point)
    return sorted(found, key=len, reverse=True)


def _docker(paths, *args, input_bytes=None, check=True, timeout_s=120):
    env = dict(os.environ, DOCKER_HOST="unix://" + paths.socket, DOCKER_CONFIG=paths.cli_config)
    env.pop("DOCKER_CONTEXT", None)
    proc = subprocess.run(
        ["docker", *args], input=input_bytes, capture_output=True, env=env, timeout=timeout_s
    )
    if check and proc.returncode != 0:
        raise RuntimeError(f"docker {' '.join(args)} failed: {proc.stderr.decode(errors='replace')}")
    return proc


def build_rootfs_tar(out):
    """Writes a tar of a minimal root file system: busybox, its applets,
    /bin/bash that runs sh, accounts, and the usual empty folders."""
    listing = subprocess.run([BUSYBOX, "--list-full"], capture_output=True, check=True, text=True)
    with tarfile.open(fileobj=out, mode="w|") as tar:

        def add_dir(name, mode=0o755):
            info = tarfile.TarInfo(name)
            info.type, info.mode = tarfile.DIRTYPE, mode
            tar.addfile(info)

        def add_file(name, data, mode=0o644):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, fileobj=_BytesReader(data))

        def add_link(name, target):
            info = tarfile.TarInfo(name)
            info.type, info.linkname = tarfile.SYMTYPE, target
            tar.addfile(info)

        for d in ("bin", "sbin", "usr", "usr/bin", "usr/sbin", "etc", "root", "home",
                  "home/alice", "proc", "sys", "dev", "run", "var"):
            add_dir(d)
        add_dir("tmp", 0o1777)
        with open(BUSYBOX, "rb") as f:
            add_file("bin/busybox", f.read(), 0o755)
        seen = {"bin/busybox", "bin/bash"}
        for applet in listing.stdout.split():
            if applet not in seen:
                seen.add(applet)
                add_link(applet, "/bin/busybox")
        # Busybox takes its applet from argv[0] and has no "bash" applet, so a
        # symbolic link would not start; a two-line script does.
        add_file("bin/bash", b'#!/bin/sh\nexec /bin/sh "$@"\n', 0o755)
        add_file("etc/passwd", IMAGE_PASSWD.encode())
        add_file("etc/group", IMAGE_GROUP.encode())


class _BytesReader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def read(self, n=-1):
        end = len(self.data) if n < 0 else self.pos + n
        chunk, self.pos = self.data[self.pos:end], min(end, len(self.data))
        return chunk


def start(state_dir, extra_args=()):
    """extra_args go to dockerd, e.g. more --host listeners (the benchmark's TCP and TLS)."""
    paths = Paths(state_dir)
    stop(state_dir, quiet=True)  # a crashed run may have left one behind
    os.makedirs(paths.state, exist_ok=True)
    os.makedirs(paths.run, mode=0o755, exist_ok=True)
    os.chmod(paths.run, 0o755)  # users of the sandbox reach the socket through it
    os.makedirs(paths.cli_config, exist_ok=True)
    with open(paths.log, "ab") as log, open(os.devnull, "rb") as devnull:
        # A session of its own and no inherited pipes: CTest waits for every
        # holder of the test's output pipe, and the engine outlives this test.
        proc = subprocess.Popen(
            ["dockerd", "--host", "unix://" + paths.socket, "--data-root", paths.data_root,
             "--exec-root", paths.exec_root, "--pidfile", paths.pidfile,
             "--iptables=false", "--ip6tables=false", "--bridge=none",
             "--storage-driver=vfs", "--shutdown-timeout=1", "--group", str(DOCKER_GID),
             "--config-file", _empty_config(paths), *extra_args],
            stdin=devnull, stdout=log, stderr=log, start_new_session=True, close_fds=True)
    deadline = time.monotonic() + START_TIMEOUT_S
    while not ping(paths.socket):
        if proc.poll() is not None or time.monotonic() > deadline:
            with open(paths.log, errors="replace") as f:
                tail = f.read()[-3000:]
            stop(state_dir, quiet=True)
            raise RuntimeError(f"dockerd did not come up; its log ends with:\n{tail}")
        time.sleep(0.2)
    os.chown(paths.socket, 0, DOCKER_GID)
    os.chmod(paths.socket, 0o660)

    with tempfile.TemporaryFile() as tar:
        build_rootfs_tar(tar)
        tar.seek(0)
        _docker(paths, "import", "-", IMAGE, input_bytes=tar.read())
    info = {"docker_host": "unix://" + paths.socket, "socket": paths.socket,
            "pid": proc.pid, "image": IMAGE, "docker_gid": DOCKER_GID}
    with open(paths.info, "w") as f:
        json.dump(info, f)
    print(f"engine up at {info['docker_host']} (pid {proc.pid}), image {IMAGE}")


def _empty_config(paths):
    # Keeps a host's /etc/docker/daemon.json from changing the test engine.
    path = os.path.join(paths.state, "daemon.json")
    with open(path, "w") as f:
        f.write("{}\n")
    return path


def stop(state_dir, quiet=False):
    paths = Paths(state_dir)
    pid = _read_pid(paths.pidfile)
    if pid and _pid_alive(pid) and ping(paths.socket):
        # Killing the containers first spares the engine's graceful wait on
        # `sleep`, which ignores SIGTERM as a container's first process.
        ids = _docker(paths, "ps", "-aq", check=False, timeout_s=30).stdout.split()
        if ids:
            _docker(paths, "rm", "-f", *[i.decode() for i in ids], check=False, timeout_s=60)
    if pid and _pid_alive(pid):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_TIMEOUT_S
        while _pid_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
            _reap(pid)
        if _pid_alive(pid):
            os.kill(pid, signal.SIGKILL)
    # The engine's containerd and shims carry our exec root in their command lines.
    leftovers = _processes_mentioning(paths.exec_root)
    for p in leftovers:
        with contextlib.suppress(ProcessLookupError):
            os.kill(p, signal.SIGKILL)
    for p in leftovers:
        for _ in range(50):
            if not _pid_alive(p):
                break
            time.sleep(0.1)
    for point in _mounts_under([paths.run, paths.data_root]):
        subprocess.run(["umount", "-l", point], capture_output=True)
    if _mounts_under([paths.run, paths.data_root]):
        raise RuntimeError("mounts are left under the engine's roots; not removing them")
    shutil.rmtree(paths.run, ignore_errors=True)
    shutil.rmtree(paths.data_root, ignore_errors=True)
    with contextlib.suppress(FileNotFoundError):
        os.remove(paths.info)
    if not quiet:
        print("engine stopped")


def _reap(pid):
    with contextlib.suppress(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)


class Container:
    def __init__(self, name, container_id):
        self.name = name                      # mirevast_<short>
        self.short = name.split("_", 1)[1]    # the MV_CONTAINERNAME value
        self.id = container_id


class Engine:
    """The engine that `start` left running, as seen from a test."""

    def __init__(self, state_dir):
        self.paths = Paths(state_dir)
        with open(self.paths.info) as f:
            info = json.load(f)
        self.docker_host = info["docker_host"]
        self.socket = info["socket"]
        self.image = info["image"]
        self.docker_gid = info["docker_gid"]

    @classmethod
    def running(cls, state_dir=None):
        """The running engine; raises RuntimeError when there is none."""
        state_dir = state_dir or default_state_dir()
        paths = Paths(state_dir)
        if not os.path.exists(paths.info) or not ping(paths.socket):
            raise RuntimeError(f"no test engine answers at {paths.socket}; "
                               "run `engine.py start` (CTest does it through engine_start)")
        return cls(state_dir)

    def docker(self, *args, input_bytes=None, check=True):
        """Runs the docker client against this engine; returns the CompletedProcess."""
        return _docker(self.paths, *args, input_bytes=input_bytes, check=check)

    @staticmethod
    def unique_name():
        # Fixed length: the engine's name filter matches substrings, so no
        # name may be the start of another.
        return f"mirevast_t{uuid.uuid4().hex[:12]}"

    @contextlib.contextmanager
    def container(self, name=None, cmd=("sleep", "1000000"), run_args=()):
        """A running container, removed on exit.  `name` defaults to a
        unique mirevast_* name; `run_args` go to `docker run` before the image."""
        name = name or self.unique_name()
        out = self.docker("run", "-d", "--network", "none", "--name", name, *run_args,
                          self.image, *cmd)
        try:
            yield Container(name, out.stdout.decode().strip())
        finally:
            self.docker("rm", "-f", name, check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("action", choices=["start", "stop"])
    parser.add_argument("--state", default=None, help="state directory (default $VORNEX_E2E_STATE)")
    args = parser.parse_args()
    state = args.state or default_state_dir()
    try:
        start(state) if args.action == "start" else stop(state)
    except (RuntimeError, OSError, subprocess.SubprocessError) as err:
        print(f"engine.py {args.action}: {err}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
