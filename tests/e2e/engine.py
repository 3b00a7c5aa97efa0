"""A private container engine for the end-to-end tests.

    python3 engine.py start|stop [--state DIR] [--kind KIND] [--downloads DIR]

`start` runs an engine of its own (socket /run/vornex-test-<id>/docker.sock,
its own data, exec and pid paths, no iptables, no bridge, vfs storage), waits
until it answers, and imports a tiny image built from busybox-static.  `stop`
ends that engine and every process it started, unmounts what they left and
removes the state.  Both are idempotent.  The state directory comes from
--state or VORNEX_E2E_STATE; <id> is a short hash of its real path, so two
build trees never share an engine and the socket path stays far below the
108 bytes a Unix socket path may hold.

Kinds (--kind, default docker20):

  docker20         the machine's dockerd (Debian 12's docker.io 20.10, API 1.41)
  docker26         dockerd of Debian 13's docker.io (26.1, API 1.45), fetched
                   once into --downloads (see fetch_dockerd26), never
                   installed; it runs with the machine's containerd and runc
  docker26-min144  the same with DOCKER_MIN_API_VERSION=1.44: it refuses
                   clients that speak an older API, as current engines do
  docker28         dockerd of Debian unstable's docker.io (28.5, API 1.51) on
                   a containerd of unstable's own (2.1), both fetched once into
                   --downloads (see fetch_dockerd28); that containerd runs with
                   a configuration, root, state and socket of its own, the CRI
                   plugins disabled, and stops with the engine; runc is the
                   machine's
  docker28-min146  the same with DOCKER_MIN_API_VERSION=1.46, above the 1.45
                   the launcher spoke at most before it was tested here
  podman           the machine's podman (4.3) as `podman system service`, with
                   storage, configuration and locks of its own

Debian 12's `docker` client (/usr/bin/docker, API 1.41) sets up the dockerd
kinds; it is told the engine's minimum on a refusing one (MIN_API_VERSIONS).
Podman's own command line sets up podman.

From a test:

    from engine import Engine
    eng = Engine.running()              # fails the test when none was started
    with eng.container() as c:          # a running mirevast_<unique> container
        c.name, c.short, c.id           # mirevast_t<12 hex>, t<12 hex>, <64 hex>
"""

import argparse
import contextlib
import fcntl
import glob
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
KINDS = ("docker20", "docker26", "docker26-min144", "docker28", "docker28-min146", "podman")
# The kinds that refuse clients below a version of their own.
MIN_API_VERSIONS = {"docker26-min144": "1.44", "docker28-min146": "1.46"}
# Debian 12's client, whatever else PATH may offer: the set-up must not
# depend on which client a machine happens to have.
DOCKER_CLI = "/usr/bin/docker"
# The archive's signing keys of every current release, trixie's included, as
# Debian 12's debian-archive-keyring ships them: apt checks the suite's
# Release file against them and each package against the hash in it.
TRIXIE_SOURCE = ("deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                 "http://deb.debian.org/debian trixie main\n")
START_TIMEOUT_S = 90
# containerd's plugins for Kubernetes: nothing here uses them, and their
# defaults reach outside the engine's folders (CNI, /etc/cni, NRI's socket).
CONTAINERD_DISABLED_PLUGINS = (
    "io.containerd.grpc.v1.cri", "io.containerd.cri.v1.images", "io.containerd.cri.v1.runtime",
    "io.containerd.podsandbox.controller.v1.podsandbox", "io.containerd.nri.v1.nri")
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
        self.kind = os.path.join(self.state, "kind")
        # Podman's storage, run-time files, locks and configuration.
        self.podman_root = os.path.join(self.data_root, "storage")
        self.podman_runroot = os.path.join(self.run, "storage")
        self.podman_tmp = os.path.join(self.run, "libpod")
        self.podman_conf = os.path.join(self.state, "containers.conf")
        self.podman_storage_conf = os.path.join(self.state, "storage.conf")
        # The private containerd of the docker28 kinds.  Its configuration
        # sits in the run folder, so its command line names that folder and
        # stop() finds it like every other process the engine started.
        self.containerd_conf = os.path.join(self.run, "containerd.toml")
        self.containerd_socket = os.path.join(self.run, "containerd.sock")
        self.containerd_state = os.path.join(self.run, "containerd")
        self.containerd_root = os.path.join(self.data_root, "containerd")
        self.containerd_pidfile = os.path.join(self.run, "containerd.pid")
        self.containerd_log = os.path.join(self.state, "containerd.log")

    def read_kind(self):
        try:
            with open(self.kind) as f:
                return f.read().strip()
        except FileNotFoundError:
            return "docker20"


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


def _podman_env(paths):
    env = dict(os.environ, CONTAINERS_CONF=paths.podman_conf,
               CONTAINERS_STORAGE_CONF=paths.podman_storage_conf)
    env.pop("CONTAINER_HOST", None)
    return env


def _podman_argv(paths):
    return ["podman", "--root", paths.podman_root, "--runroot", paths.podman_runroot,
            "--storage-driver", "vfs", "--cgroup-manager", "cgroupfs", "--events-backend", "file",
            "--tmpdir", paths.podman_tmp]


def _docker(paths, *args, input_bytes=None, check=True, timeout_s=120):
    """Runs the engine's own command line: Debian 12's docker client on the
    socket, or podman on the same storage as the service."""
    kind = paths.read_kind()
    if kind == "podman":
        argv, env = _podman_argv(paths), _podman_env(paths)
    else:
        argv = [DOCKER_CLI]
        env = dict(os.environ, DOCKER_HOST="unix://" + paths.socket,
                   DOCKER_CONFIG=paths.cli_config)
        env.pop("DOCKER_CONTEXT", None)
        env.pop("DOCKER_API_VERSION", None)
        if kind in MIN_API_VERSIONS:
            # The client would settle on its own 1.41, which this engine refuses.
            env["DOCKER_API_VERSION"] = MIN_API_VERSIONS[kind]
    proc = subprocess.run([*argv, *args], input=input_bytes, capture_output=True, env=env,
                          timeout=timeout_s)
    if check and proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} {' '.join(args)} failed: "
                           f"{proc.stderr.decode(errors='replace')}")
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


def fetch_dockerd26(downloads):
    """The dockerd of Debian 13's docker.io, unpacked below `downloads` the
    first time and taken from there afterwards (see fetch_debian_package)."""
    tree = fetch_debian_package(downloads, "docker26", [("trixie", TRIXIE_SOURCE)], "docker.io",
                                os.path.join("usr", "sbin", "dockerd"))
    return os.path.join(tree, "usr", "sbin", "dockerd")


def fetch_dockerd28(downloads):
    """The dockerd of Debian unstable's docker.io and the folder of unstable's
    containerd (containerd, its runc shim, ctr), unpacked below `downloads`
    the first time and taken from there afterwards (see
    fetch_debian_package).  Unstable alone: a stable suite has no engine this
    new, and an older one would not be the engine this kind stands for."""
    unstable = [("unstable", debian_source("unstable"))]
    tree = fetch_debian_package(downloads, "docker28", unstable, "docker.io",
                                os.path.join("usr", "sbin", "dockerd"))
    containerd = fetch_debian_package(downloads, "containerd2", unstable, "containerd",
                                      os.path.join("usr", "bin", "containerd-shim-runc-v2"))
    return os.path.join(tree, "usr", "sbin", "dockerd"), os.path.join(containerd, "usr", "bin")


def debian_source(suite):
    return ("deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
            f"http://deb.debian.org/debian {suite} main\n")


def fetch_debian_package(downloads, name, suites, package, wanted):
    """Debian's `package` from the first of `suites` ((suite, sources line)
    pairs) that apt can reach, unpacked into downloads/name the first time
    (wanted, a path inside the package, tells that it is there) and taken from
    there afterwards; returns that directory.  apt runs on a private
    configuration (a sources file that names one suite alone, lists and cache
    of its own, the suite's Release file checked against the Debian archive
    keys), so the machine's sources, lists and packages stay as they are; the
    package is unpacked with dpkg-deb, never installed.  The .deb is kept
    beside the tree as downloads/name.deb, so its version can be told later
    (package_version); two trees may hold one package in two versions."""
    downloads = os.path.realpath(downloads)
    tree = os.path.join(downloads, name)
    os.makedirs(downloads, exist_ok=True)
    # Two engines or benchmarks may set up at once; one fetches.
    with open(os.path.join(downloads, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(tree, wanted)):
            return tree
        failures = []
        for suite, source in suites:
            apt = os.path.join(downloads, "apt")
            shutil.rmtree(apt, ignore_errors=True)
            for sub in ("lists/partial", "cache/archives/partial", "debs"):
                os.makedirs(os.path.join(apt, sub))
            sources = os.path.join(apt, "sources.list")
            with open(sources, "w") as f:
                f.write(source)
            options = ["-q", "-o", f"Dir::Etc::SourceList={sources}",
                       "-o", "Dir::Etc::SourceParts=/dev/null",
                       "-o", f"Dir::State::Lists={apt}/lists", "-o", f"Dir::Cache={apt}/cache",
                       "-o", "Acquire::AllowInsecureRepositories=false",
                       "-o", "APT::Sandbox::User=root"]
            failure = None
            for action in (["update"], ["download", package]):
                proc = subprocess.run(["apt-get", *options, *action],
                                      cwd=os.path.join(apt, "debs"), stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=600)
                # apt-get update exits 0 with a "W:" line when a suite's
                # signature could not be checked; that must stop us too.
                if proc.returncode != 0 or "W: " in proc.stderr or "E: " in proc.stderr:
                    failure = f"apt-get {action[0]} ({suite}) failed:\n{proc.stderr}"
                    break
            if failure:
                failures.append(failure)
                continue
            debs = glob.glob(os.path.join(apt, "debs", f"{package}_*.deb"))
            if len(debs) != 1:
                raise RuntimeError(f"apt-get download left {debs}, not one {package} package")
            unpacked = tree + ".new"
            shutil.rmtree(unpacked, ignore_errors=True)
            subprocess.run(["dpkg-deb", "-x", debs[0], unpacked], check=True,
                           capture_output=True)
            shutil.rmtree(tree, ignore_errors=True)
            os.rename(unpacked, tree)
            shutil.copy(debs[0], tree + ".deb")
            shutil.rmtree(apt, ignore_errors=True)
            return tree
        raise RuntimeError("\n".join(failures))


def fetch_newest_cli(downloads):
    """The newest stock client a Debian user can have: the `docker` of the
    docker-cli package in Debian's unstable suite, or trixie's when unstable
    cannot be reached; unpacked below `downloads`, never installed.  Returns
    its path and the package's version."""
    tree = fetch_debian_package(downloads, "docker-cli",
                                [("unstable", debian_source("unstable")),
                                 ("trixie", TRIXIE_SOURCE)],
                                "docker-cli", os.path.join("usr", "bin", "docker"))
    version = package_version(downloads, "docker-cli") or "unknown"
    return os.path.join(tree, "usr", "bin", "docker"), version


def package_version(downloads, name):
    """The version of the package fetch_debian_package unpacked as `name`,
    or None when its .deb is not there."""
    deb = os.path.join(os.path.realpath(downloads), name + ".deb")
    proc = subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True)
    if proc.returncode != 0:
        return None
    return proc.stdout.strip() or None


def default_downloads_dir(state_dir):
    return os.path.join(os.path.dirname(os.path.realpath(state_dir)), "downloads")


def _engine_command(paths, kind, downloads, extra_args=()):
    """The engine's command line and environment; extra_args go to dockerd,
    e.g. more --host listeners (the benchmark's TCP and TLS)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DOCKER_API_VERSION", "DOCKER_MIN_API_VERSION", "DOCKER_HOST")}
    if kind == "podman":
        _write_podman_config(paths)
        return ([*_podman_argv(paths), "system", "service", "--time=0", "unix://" + paths.socket],
                dict(env, **_podman_env(paths)))
    dockerd, own_args = "dockerd", []
    if kind.startswith("docker26"):
        dockerd = fetch_dockerd26(downloads)
    elif kind.startswith("docker28"):
        dockerd, _ = fetch_dockerd28(downloads)
        own_args = ["--containerd", paths.containerd_socket]
    if dockerd != "dockerd":
        # Its own docker-proxy first; runc (and containerd for docker26) are
        # the machine's.
        env["PATH"] = os.path.dirname(dockerd) + ":" + env.get("PATH", "/usr/sbin:/usr/bin")
    if kind in MIN_API_VERSIONS:
        env["DOCKER_MIN_API_VERSION"] = MIN_API_VERSIONS[kind]
    return ([dockerd, "--host", "unix://" + paths.socket, "--data-root", paths.data_root,
             "--exec-root", paths.exec_root, "--pidfile", paths.pidfile,
             "--iptables=false", "--ip6tables=false", "--bridge=none",
             "--storage-driver=vfs", "--shutdown-timeout=1", "--group", str(DOCKER_GID),
             "--config-file", _empty_config(paths), *own_args, *extra_args], env)


def _start_containerd(paths, downloads):
    """Starts the docker28 kinds' containerd on a configuration of its own:
    its root below the engine's data, its state, socket and the
    configuration itself in the engine's run folder; the folders its
    remaining plugins would take from the machine (/opt/containerd) moved
    into the data too.  Returns once its socket accepts a connection."""
    _, bindir = fetch_dockerd28(downloads)
    os.makedirs(paths.containerd_root, exist_ok=True)
    with open(paths.containerd_conf, "w") as f:
        f.write("version = 3\n"
                f"root = '{paths.containerd_root}'\n"
                f"state = '{paths.containerd_state}'\n"
                f"disabled_plugins = {json.dumps(list(CONTAINERD_DISABLED_PLUGINS))}\n"
                "[grpc]\n"
                f"  address = '{paths.containerd_socket}'\n"
                "[plugins.'io.containerd.internal.v1.opt']\n"
                f"  path = '{paths.containerd_root}/opt'\n"
                "[plugins.'io.containerd.image-verifier.v1.bindir']\n"
                f"  bin_dir = '{paths.containerd_root}/image-verifier'\n")
    # Its runc shim from the same package; runc is the machine's.
    env = {k: v for k, v in os.environ.items() if not k.startswith("CONTAINERD_")}
    env["PATH"] = bindir + ":" + env.get("PATH", "/usr/sbin:/usr/bin")
    with open(paths.containerd_log, "ab") as log, open(os.devnull, "rb") as devnull:
        proc = subprocess.Popen([os.path.join(bindir, "containerd"), "--config",
                                 paths.containerd_conf], stdin=devnull, stdout=log, stderr=log,
                                env=env, start_new_session=True, close_fds=True)
    with open(paths.containerd_pidfile, "w") as f:
        f.write(f"{proc.pid}\n")
    deadline = time.monotonic() + START_TIMEOUT_S
    while not _accepts(paths.containerd_socket):
        if proc.poll() is not None or time.monotonic() > deadline:
            with open(paths.containerd_log, errors="replace") as f:
                tail = f.read()[-3000:]
            raise RuntimeError(f"containerd did not come up; its log ends with:\n{tail}")
        time.sleep(0.1)
    return proc


def _accepts(socket_path):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(socket_path)
        return True
    except OSError:
        return False


def _end_process(pid):
    """TERM, then KILL after STOP_TIMEOUT_S."""
    if not pid or not _pid_alive(pid):
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + STOP_TIMEOUT_S
    while _pid_alive(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
        _reap(pid)
    if _pid_alive(pid):
        os.kill(pid, signal.SIGKILL)


def _write_podman_config(paths):
    # Everything podman would otherwise share with the machine's own podman:
    # storage, run-time files, and the lock table (file locks in our run
    # directory instead of the machine-wide shared-memory segment).  The
    # limits: this machine's defaults are above what the runtime may set in
    # a container here, so containers get these explicitly.
    with open(paths.podman_conf, "w") as f:
        f.write("[containers]\n"
                'default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]\n'
                "[engine]\n"
                'lock_type = "file"\n'
                'cgroup_manager = "cgroupfs"\n'
                'events_logger = "file"\n'
                f'tmp_dir = "{paths.podman_tmp}"\n'
                f'static_dir = "{paths.data_root}/libpod"\n'
                f'volume_path = "{paths.data_root}/volumes"\n'
                "[network]\n"
                f'network_config_dir = "{paths.data_root}/networks"\n')
    with open(paths.podman_storage_conf, "w") as f:
        f.write("[storage]\n"
                'driver = "vfs"\n'
                f'graphroot = "{paths.podman_root}"\n'
                f'runroot = "{paths.podman_runroot}"\n')


def start(state_dir, kind="docker20", downloads=None, extra_args=()):
    if kind not in KINDS:
        raise RuntimeError(f"unknown engine kind {kind!r} ({', '.join(KINDS)})")
    downloads = downloads or default_downloads_dir(state_dir)
    paths = Paths(state_dir)
    stop(state_dir, quiet=True)  # a crashed run may have left one behind
    os.makedirs(paths.state, exist_ok=True)
    with open(paths.kind, "w") as f:
        f.write(kind + "\n")
    os.makedirs(paths.run, mode=0o755, exist_ok=True)
    os.chmod(paths.run, 0o755)  # users of the sandbox reach the socket through it
    os.makedirs(paths.cli_config, exist_ok=True)
    os.makedirs(paths.data_root, exist_ok=True)
    started = time.monotonic()
    if kind.startswith("docker28"):
        try:
            _start_containerd(paths, downloads)
        except BaseException:
            stop(state_dir, quiet=True)
            raise
    command, env = _engine_command(paths, kind, downloads, extra_args)
    with open(paths.log, "ab") as log, open(os.devnull, "rb") as devnull:
        # A session of its own and no inherited pipes: CTest waits for every
        # holder of the test's output pipe, and the engine outlives this test.
        proc = subprocess.Popen(command, stdin=devnull, stdout=log, stderr=log, env=env,
                                start_new_session=True, close_fds=True)
    if kind == "podman":
        with open(paths.pidfile, "w") as f:  # dockerd writes its own
            f.write(f"{proc.pid}\n")
    deadline = time.monotonic() + START_TIMEOUT_S
    while not ping(paths.socket):
        if proc.poll() is not None or time.monotonic() > deadline:
            with open(paths.log, errors="replace") as f:
                tail = f.read()[-3000:]
            stop(state_dir, quiet=True)
            raise RuntimeError(f"{kind} did not come up; its log ends with:\n{tail}")
        time.sleep(0.2)
    os.chown(paths.socket, 0, DOCKER_GID)
    os.chmod(paths.socket, 0o660)

    with tempfile.TemporaryFile() as tar:
        build_rootfs_tar(tar)
        tar.seek(0)
        _docker(paths, "import", "-", IMAGE, input_bytes=tar.read())
    version = _engine_version(paths.socket)
    info = {"docker_host": "unix://" + paths.socket, "socket": paths.socket, "kind": kind,
            "pid": proc.pid, "image": IMAGE, "docker_gid": DOCKER_GID,
            "version": version.get("Version"), "api_version": version.get("ApiVersion"),
            "min_api_version": version.get("MinAPIVersion")}
    if kind.startswith("docker26"):
        info["package"] = package_version(downloads, "docker26")
    elif kind.startswith("docker28"):
        info["package"] = package_version(downloads, "docker28")
        info["containerd_package"] = package_version(downloads, "containerd2")
    info["start_s"] = round(time.monotonic() - started, 2)
    with open(paths.info, "w") as f:
        json.dump(info, f)
    print(f"{kind} engine {info['version']} (API {info['api_version']}, "
          f"min {info['min_api_version']}) up at {info['docker_host']} (pid {proc.pid}), "
          f"image {IMAGE}, in {info['start_s']} s")


def _engine_version(socket_path):
    """GET /version without a version in the path, which every engine serves."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(socket_path)
        s.sendall(b"GET /version HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    if b"chunked" in head.lower():
        plain = b""
        while body:
            size_line, _, rest = body.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            plain, body = plain + rest[:size], rest[size + 2:]
        body = plain
    try:
        return json.loads(body)
    except ValueError:
        return {}


def _empty_config(paths):
    # Keeps a host's /etc/docker/daemon.json from changing the test engine.
    path = os.path.join(paths.state, "daemon.json")
    with open(path, "w") as f:
        f.write("{}\n")
    return path


def stop(state_dir, quiet=False):
    paths = Paths(state_dir)
    kind = paths.read_kind()
    pid = _read_pid(paths.pidfile)
    if kind == "podman":
        # Podman's command line works on the storage without the service.
        if os.path.exists(paths.podman_conf):
            _docker(paths, "rm", "-af", "-t", "0", check=False, timeout_s=60)
    elif pid and _pid_alive(pid) and ping(paths.socket):
        # Killing the containers first spares the engine's graceful wait on
        # `sleep`, which ignores SIGTERM as a container's first process.
        ids = _docker(paths, "ps", "-aq", check=False, timeout_s=30).stdout.split()
        if ids:
            _docker(paths, "rm", "-f", *[i.decode() for i in ids], check=False, timeout_s=60)
    _end_process(pid)
    # The private containerd after the engine, which hands it its containers'
    # ends on the way down.
    _end_process(_read_pid(paths.containerd_pidfile))
    # What the engine started carries one of our folders in its command line:
    # dockerd's containerd and shims the exec root, podman's conmon and
    # cleanup processes the run and storage roots.
    leftovers = set()
    for root in (paths.run + "/", paths.data_root + "/"):
        leftovers.update(_processes_mentioning(root))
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
        print(f"{kind} engine stopped")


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
        self.kind = info.get("kind", "docker20")
        self.version = info.get("version")
        self.api_version = info.get("api_version")
        self.min_api_version = info.get("min_api_version")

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
        """Runs the engine's command line (docker, or podman on the podman
        kind, which takes the same arguments for what the tests do); returns
        the CompletedProcess."""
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
    parser.add_argument("--kind", default="docker20", choices=KINDS, help="which engine to start")
    parser.add_argument("--downloads", default=None,
                        help="where the fetched engine is kept (default: downloads/ beside "
                             "the state directory)")
    args = parser.parse_args()
    state = args.state or default_state_dir()
    try:
        start(state, args.kind, args.downloads) if args.action == "start" else stop(state)
    except (RuntimeError, OSError, subprocess.SubprocessError) as err:
        print(f"engine.py {args.action}: {err}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
