"""End-to-end fixture: run the real launcher in a sandbox, against the private
test engine or a scripted fake one, and look at everything it did.

    from fixture import run_launcher, start_launcher, engine_container, FakeEngine

    r = run_launcher(env={"MV_CONTAINERNAME": "web"}, opt=None)
    r.status, r.stdout, r.stderr        # exit status (negative: killed by that signal)
    r.max_rss_kib                       # peak resident memory, from wait4
    r.logs["vornex.log"]                # bytes of every file left in /var/log
    r.log_lines(), r.stderr_lines()     # the same, one parsed JSON object per line
    r.system_log                        # datagrams sent to /dev/log, as text
    r.records()                         # the same, each parsed (parse_record)

    with engine_container() as c:       # running mirevast_<unique> on the test engine
        r = run_launcher(env={"MV_CONTAINERNAME": c.short}, args=["id", "-u"], user="alice")

    class ExecTest(ContainerTestCase):  # one such container for the class, self.c
        ...

    with FakeEngine() as fake:          # scripted engine on a Unix socket
        fake.happy_path(exit_code=3, output=[frame(1, b"hi\\n")])
        r = run_launcher(env={"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url})
        r = run_against(fake)           # the same; start_against likewise
        fake.requests                   # every request, in order

    with start_launcher(tty=(24, 80), env=..., args=...) as run:   # interactive
        run.read_until(b"$ "); run.write(b"exit 3\\n"); run.resize(40, 100)
        run.tty_attributes()            # termios.tcgetattr list of the launcher's pty
        os.kill(run.pid, signal.SIGUSR1)
        r = run.wait()

    with start_launcher(tty=(24, 80), job_control="foreground", ...) as run:  # a shell's job
        run.signal(signal.SIGTSTP); run.state()     # "T": stopped
        run.set_foreground(False)                   # the "shell" takes the terminal back

run_launcher / start_launcher take, all optional:
  env            variables added to the clean default environment (PATH, USER =
                 the user's name, DOCKER_HOST = the test engine); None removes one
  args           the launcher's arguments
  stdin          bytes written to standard input and then closed (run_launcher
                 default b""); None keeps it open for write()/close_stdin()
  user           account to run as: "root" (default), "alice" (in `docker`
                 through the group file only), "bob" (in neither group), or any
                 name of the given passwd; non-root runs go through setpriv
  groups         "init" (the user's groups from the group file, default) or
                 "clear" (no supplementary groups at all)
  opt            /opt/Mirevast: "dir" (default), "file", "dangling" symlink, None
  varlog_files   {relative name: bytes | str | VarlogFile | VarlogDir | VarlogLink}
  varlog_readonly, varlog_size (bytes; a small one makes /var/log full)
  passwd, group  texts of the account files (defaults: DEFAULT_PASSWD/GROUP)
  tty            None (pipes) or (rows, cols): all three streams on a pty of that
                 size, the launcher a session leader with it as controlling tty
  stdin_pipe     with tty: standard input a pipe instead (fed `stdin` like a
                 run without tty; write()/close_stdin() go to the pipe)
  stdin_file     standard input this file, opened for reading (a regular file
                 is always readable and never blocks, unlike a pipe or pty)
  stdout_file    with tty: standard output this file, opened for writing
  job_control    with tty: "foreground" or "background" makes the launcher a
                 job of a session that the sandbox wrapper leads with the pty
                 as its controlling terminal, as an interactive shell does: a
                 process group of its own, started in the pty's foreground
                 group or not; run.set_foreground(True/False) moves it there
                 or back (default None: the launcher leads its own session)
  timeout_s      the launcher is killed after this long and the test fails
  system_log     /dev/log in the sandbox: "listen" (default; a datagram socket
                 the test reads, run.system_log() while it runs), "stalled"
                 (a socket whose queue is full and nobody reads) or None (none)
  binary         what to run instead of $VORNEX_BIN (fixture self-tests)

The sandbox is a private mount namespace (unshare -m) set up by
sandbox_wrapper.py: fresh tmpfs on /var/log and /opt, the account files bound
over /etc/passwd and /etc/group, a tmpfs /dev with the host's usual devices
bound into it and the test's socket as /dev/log.  The host's own files are
never touched, and nothing reaches the host's system log.
"""

import contextlib
import dataclasses
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from engine import DOCKER_GID, Engine, ping, Paths, default_state_dir
from fake_engine import (ConnectionServer, Delay, FakeEngine, TlsFront,  # noqa: F401
                         Upgrade, WaitFor, WaitForEnd, frame)  # (re-exported)

HERE = os.path.dirname(os.path.abspath(__file__))
WRAPPER = os.path.join(HERE, "sandbox_wrapper.py")
PYTHON = "/usr/bin/python3"
DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
NO_ENGINE = "unix:///run/vornex-test-no-engine/docker.sock"
def exit_delay_s():
    """What the build under test adds to every exit on its own: ThreadSanitizer
    sleeps a second in the exit of a process with threads (its atexit_sleep_ms,
    to catch races at exit, and detached threads may still be finishing)."""
    with open(os.environ["VORNEX_BIN"], "rb") as f:
        return 1.0 if b"libtsan.so" in f.read() else 0.0


SANITIZER_VARIABLES = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS",
                       "ASAN_SYMBOLIZER_PATH", "TSAN_SYMBOLIZER_PATH")

DEFAULT_PASSWD = (
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1000:1000:member of docker:/home/alice:/bin/sh\n"
    "bob:x:1001:1001:in neither group:/home/bob:/bin/sh\n"
)
DEFAULT_GROUP = (
    "root:x:0:\n"
    f"docker:x:{DOCKER_GID}:alice\n"
    "alice:x:1000:\n"
    "bob:x:1001:\n"
)


@dataclasses.dataclass
class VarlogFile:
    content: bytes = b""
    mode: int = 0o644
    uid: int = 0
    gid: int = 0
    size: int = None     # extend (sparsely) to this many bytes
    mtime: float = None


@dataclasses.dataclass
class VarlogDir:
    mode: int = 0o755
    uid: int = 0
    gid: int = 0
    mtime: float = None


@dataclasses.dataclass
class VarlogLink:
    target: str


class LauncherHung(AssertionError):
    """The launcher was still running at the time limit and was killed."""

    def __init__(self, result):
        super().__init__(f"launcher hung and was killed; stderr: {result.stderr[-2000:]!r}")
        self.result = result


@dataclasses.dataclass
class Result:
    status: int            # exit code, or minus the signal that killed it
    stdout: bytes          # with a tty: everything the pty showed
    stderr: bytes          # with a tty: empty
    logs: dict             # /var/log after the run: {relative name: bytes}
    log_stat: dict         # {relative name: {"mode", "uid", "gid", "size", "mtime"[, "target"]}}
    tty_attributes: list = None   # with a tty: the pty's attributes after the run
    max_rss_kib: int = None       # the launcher's peak resident memory (wait4's ru_maxrss)
    system_log: list = dataclasses.field(default_factory=list)  # datagrams to /dev/log

    def log_lines(self, name="vornex.log"):
        return parse_lines(self.logs[name])

    def records(self):
        return [parse_record(datagram) for datagram in self.system_log]

    def stderr_lines(self):
        return parse_lines(self.stderr)


LATE_RESIZE = "failed to resize tty, using default size"


def assert_nothing_logged_but_a_late_resize(test, r):
    """A tty run that went well logs nothing, with one exception: on a slow
    machine (a sanitizer build) a quick command can be over before the
    launcher's resizes reach the engine, which then refuses them; that warning
    is the launcher doing as it should.  Whatever was logged also reached the
    terminal (standard error is the tty), and nothing else there looks like a
    log line."""
    logged = parse_lines(r.logs.get("vornex.log", b""))
    test.assertEqual([line for line in logged
                      if not (isinstance(line, dict) and line.get("level") == "warn"
                              and line.get("message") == LATE_RESIZE)], [], r.logs)
    test.assertEqual(r.stdout.count(b'"level"'), len(logged), r.stdout)


def parse_lines(data):
    """Each line of `data` as a JSON object, or as text when it is not JSON."""
    lines = []
    for raw in data.decode("utf-8", errors="replace").splitlines():
        try:
            lines.append(json.loads(raw))
        except ValueError:
            lines.append(raw)
    return lines


RECORD_HEADER = re.compile(
    r"<(\d+)>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) vornex\[(\d+)\]: (start|end)(.*)\Z", re.S)
RECORD_FIELD = re.compile(r' ([a-z_]+)=("(?:[^"\\]|\\.)*"(?:\[truncated\])?|[^ "]*)')
RECORD_WORD = re.compile(r' ?("(?:[^"\\]|\\.)*")(\[truncated\])?')


def parse_record(datagram):
    """A datagram of the launcher's system log record as a dict: "priority",
    "time", "pid", "kind" ("start" or "end") and each field; a quoted value
    as it is written, escapes and all, without its quotes ("+[truncated]"
    appended when cut), the command as the list of its words.  Raises
    ValueError on anything else."""
    match = RECORD_HEADER.match(datagram)
    if not match:
        raise ValueError(f"not a record: {datagram!r}")
    record = {"priority": int(match[1]), "time": match[2], "pid": int(match[3]),
              "kind": match[4]}
    rest = match[5]
    while rest:
        if rest.startswith(" command="):
            words, rest = [], rest[len(" command="):]
            while rest:
                word = RECORD_WORD.match(rest)
                if not word:
                    raise ValueError(f"bad command in {datagram!r}")
                words.append(word[1][1:-1] + ("+[truncated]" if word[2] else ""))
                rest = rest[word.end():]
            record["command"] = words
            break
        field = RECORD_FIELD.match(rest)
        if not field:
            raise ValueError(f"bad field at {rest!r} in {datagram!r}")
        value = field[2]
        if value.startswith('"'):
            cut = value.endswith("[truncated]")
            value = value[:-len("[truncated]")] if cut else value
            value = value[1:-1] + ("+[truncated]" if cut else "")
        record[field[1]] = value
        rest = rest[field.end():]
    return record


def running_engine():
    """The private engine started by `engine.py start` (see engine.Engine)."""
    return Engine.running()


def engine_container(**kwargs):
    """Context manager: a running mirevast_<unique> container on the test
    engine, removed afterwards.  Yields an object with name, short, id."""
    return running_engine().container(**kwargs)


class ContainerTestCase(unittest.TestCase):
    """A test class whose tests share one running container on the test
    engine, made once for the class: cls.c (name, short, id)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        container = engine_container()
        cls.c = container.__enter__()
        cls.addClassCleanup(container.__exit__, None, None, None)


def fake_engine_env(fake, env=None):
    """The environment of a run against the scripted engine `fake`: the
    container "web" there, with the variables of env on top."""
    return {"MV_CONTAINERNAME": "web", "DOCKER_HOST": fake.url, **(env or {})}


def run_against(fake, env=None, **kwargs):
    """run_launcher against the scripted engine `fake` (see fake_engine_env)."""
    return run_launcher(env=fake_engine_env(fake, env), **kwargs)


def start_against(fake, env=None, **kwargs):
    """start_launcher against the scripted engine `fake` (see fake_engine_env)."""
    return start_launcher(env=fake_engine_env(fake, env), **kwargs)


def wait_until(predicate, timeout_s=10, what="condition"):
    """Polls predicate until it holds; an AssertionError naming `what` after
    timeout_s."""
    deadline = time.monotonic() + timeout_s
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


class CuttableRelay(ConnectionServer):
    """A Unix socket in front of an engine's socket that passes every
    connection on, and cut() drops the attached ones (those that asked for
    the protocol upgrade) at once, as a dying proxy or link would; the other
    requests still get through.

        with CuttableRelay(engine.socket) as relay:   # relay.url for DOCKER_HOST
            ...; relay.cut()
    """

    def __init__(self, target_path):
        self.target_path = target_path
        self._dir = tempfile.mkdtemp(prefix="vornex-relay-", dir="/tmp")
        os.chmod(self._dir, 0o755)
        path = os.path.join(self._dir, "engine.sock")
        self.url = "unix://" + path
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(path)
        os.chmod(path, 0o666)
        self._attached = []
        self._lock = threading.Lock()
        self._refusing = False
        self._open = []
        self._start()

    def handle(self, client):
        if self._refusing:
            client.close()
            return
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            upstream.connect(self.target_path)
        except OSError:
            client.close()
            return
        with self._lock:
            self._open.append((client, upstream))

        def copy(src, dst, watch):
            while True:
                try:
                    chunk = src.recv(65536)
                except OSError:
                    chunk = b""
                if watch and b"Upgrade: tcp" in chunk:
                    with self._lock:
                        self._attached.append((client, upstream))
                if not chunk:
                    with contextlib.suppress(OSError):
                        dst.shutdown(socket.SHUT_WR)
                    return
                try:
                    dst.sendall(chunk)
                except OSError:
                    return

        there = threading.Thread(target=copy, args=(client, upstream, True), daemon=True)
        there.start()
        copy(upstream, client, False)
        there.join()
        client.close()
        upstream.close()

    def cut(self, engine_gone=False):
        """Drops the attached connections; with engine_gone every later
        connection is closed at once too, as if the engine had died."""
        self._refusing = self._refusing or engine_gone
        with self._lock:
            attached, self._attached = self._attached, []
            if engine_gone:
                gone, self._open = self._open, []
        for pair in attached + (gone if engine_gone else []):
            for s in pair:
                with contextlib.suppress(OSError):
                    s.shutdown(socket.SHUT_RDWR)
        return len(attached)

    def close(self):
        super().close()
        shutil.rmtree(self._dir, ignore_errors=True)


def trap_loop(trap, condition=":", end=""):
    """A shell script that sets `trap`, says ready, then sleeps in a loop
    while `condition` holds and runs `end`: a command that waits for a signal
    and shows what it got."""
    return f"{trap}; echo ready; while {condition}; do sleep 0.05; done{end}"


def fresh_pty_attributes():
    """The modes of a new pty: what a tty run finds and must leave behind."""
    master, slave = os.openpty()
    try:
        return termios.tcgetattr(master)
    finally:
        os.close(master)
        os.close(slave)


def _default_docker_host():
    try:
        paths = Paths(default_state_dir())
    except RuntimeError:
        return NO_ENGINE
    return "unix://" + paths.socket if ping(paths.socket) else NO_ENGINE


def _find_account(passwd, name):
    for line in passwd.splitlines():
        fields = line.split(":")
        if len(fields) >= 4 and fields[0] == name:
            return {"name": name, "uid": int(fields[2]), "gid": int(fields[3])}
    raise ValueError(f"user {name!r} is not in the sandbox's passwd")


def _file_spec(value):
    if isinstance(value, (bytes, str)):
        value = VarlogFile(value.encode() if isinstance(value, str) else value)
    if isinstance(value, VarlogDir):
        return {"kind": "dir", "mode": value.mode, "uid": value.uid, "gid": value.gid,
                "mtime": value.mtime}
    if isinstance(value, VarlogLink):
        return {"kind": "symlink", "target": value.target}
    return {"kind": "file", "hex": value.content.hex(), "mode": value.mode, "uid": value.uid,
            "gid": value.gid, "size": value.size, "mtime": value.mtime}


class Launcher:
    """One launcher process in its sandbox; see start_launcher."""

    def __init__(self, env=None, args=(), stdin=None, user="root", groups="init", opt="dir",
                 varlog_files=None, varlog_readonly=False, varlog_size=None, passwd=None,
                 group=None, tty=None, timeout_s=30, binary=None, stdin_pipe=False,
                 stdin_file=None, stdout_file=None, job_control=None, system_log="listen"):
        passwd = DEFAULT_PASSWD if passwd is None else passwd
        group = DEFAULT_GROUP if group is None else group
        account = _find_account(passwd, user)
        binary = binary or os.environ.get("VORNEX_BIN")
        if not binary:
            raise RuntimeError("VORNEX_BIN is not set (CTest sets it to the built launcher)")
        if not os.access(binary, os.X_OK):
            raise RuntimeError(f"no launcher at {binary}: did the build fail?")
        if groups not in ("init", "clear"):
            raise ValueError("groups is 'init' or 'clear'")

        self.run_dir = tempfile.mkdtemp(prefix="vornex-e2e-", dir=os.environ.get("TMPDIR", "/tmp"))
        os.chmod(self.run_dir, 0o711)  # a non-root launcher must reach its copy
        as_root = account["uid"] == 0 and os.geteuid() == 0
        if not as_root:
            # The build tree may sit below a folder the test user cannot enter.
            copy = os.path.join(self.run_dir, os.path.basename(binary))
            shutil.copy(binary, copy)
            os.chmod(copy, 0o755)
            binary = copy

        if system_log not in ("listen", "stalled", None):
            raise ValueError("system_log is 'listen', 'stalled' or None")
        self._system_log = []
        self._log_lock = threading.Lock()
        self._log_socket = None
        self._log_reader = None
        self._stalled_socket = None
        log_path = None
        if system_log is not None:
            log_path = os.path.join(self.run_dir, "syslog.sock")
            self._log_socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self._log_socket.bind(log_path)
            os.chmod(log_path, 0o666)  # any caller may log, as at /dev/log
            if system_log == "stalled":
                self._fill(log_path)
            else:
                # Read as it comes, as a system log does: the queue holds
                # only a few datagrams (net.unix.max_dgram_qlen, 10).
                self._log_socket.settimeout(0.05)
                self._log_reader = threading.Thread(target=self._read_system_log, daemon=True)
                self._log_reader.start()

        full_env = {"PATH": DEFAULT_PATH, "USER": user, "DOCKER_HOST": _default_docker_host()}
        # A sanitizer build reads its settings from these; without them a
        # report would end the launcher with status 1, like a fatal line.
        for key in SANITIZER_VARIABLES:
            if key in os.environ:
                full_env[key] = os.environ[key]
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        config = {
            "binary": binary, "args": list(args), "env": full_env,
            "user": None if as_root else account, "groups": groups, "opt": opt,
            "varlog_files": {k: _file_spec(v) for k, v in (varlog_files or {}).items()},
            "varlog_readonly": varlog_readonly, "varlog_size": varlog_size,
            "tty": tty is not None, "timeout_s": timeout_s,
            "job_control": job_control if tty is not None else None,
            "system_log": log_path,
        }
        for name, text in (("passwd", passwd), ("group", group)):
            with open(os.path.join(self.run_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.run_dir, name), 0o644)
        with open(os.path.join(self.run_dir, "config.json"), "w") as f:
            json.dump(config, f)

        self.timeout_s = timeout_s
        self.tty = tty
        self._buffers = {"stdout": bytearray(), "stderr": bytearray()}
        self._changed = threading.Condition()
        self._readers = []
        self._stdin = None
        self._master = None
        command = ["unshare", "-m", "--propagation", "private", PYTHON, "-I", WRAPPER, self.run_dir]
        wrapper_env = {"PATH": DEFAULT_PATH}
        if stdin_file is not None:
            with open(stdin_file, "rb") as source:
                if tty is not None:
                    self._master, slave = os.openpty()
                    fcntl.ioctl(slave, termios.TIOCSWINSZ,
                                struct.pack("HHHH", tty[0], tty[1], 0, 0))
                    self._proc = subprocess.Popen(command, stdin=source, stdout=slave,
                                                  stderr=slave, env=wrapper_env,
                                                  start_new_session=True)
                    os.close(slave)
                    self._start_reader(self._master, "stdout", is_pty=True)
                else:
                    self._proc = subprocess.Popen(command, stdin=source, stdout=subprocess.PIPE,
                                                  stderr=subprocess.PIPE, env=wrapper_env,
                                                  start_new_session=True)
                    self._start_reader(self._proc.stdout.fileno(), "stdout")
                    self._start_reader(self._proc.stderr.fileno(), "stderr")
        elif tty is not None:
            self._master, slave = os.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", tty[0], tty[1], 0, 0))
            out = open(stdout_file, "wb") if stdout_file is not None else None
            self._proc = subprocess.Popen(command, stdin=subprocess.PIPE if stdin_pipe else slave,
                                          stdout=slave if out is None else out, stderr=slave,
                                          env=wrapper_env, start_new_session=True)
            if out is not None:
                out.close()
            os.close(slave)  # else the master never sees the end of output
            self._start_reader(self._master, "stdout", is_pty=True)
            if stdin_pipe:
                self._stdin = self._proc.stdin
                if stdin is not None:
                    threading.Thread(target=self._feed, args=(stdin,), daemon=True).start()
            elif stdin:
                self.write(stdin)
        else:
            self._proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=wrapper_env,
                                          start_new_session=True)
            self._stdin = self._proc.stdin
            self._start_reader(self._proc.stdout.fileno(), "stdout")
            self._start_reader(self._proc.stderr.fileno(), "stderr")
            if stdin is not None:
                threading.Thread(target=self._feed, args=(stdin,), daemon=True).start()

    # -- the system log ----------------------------------------------------
    def _fill(self, path):
        """Fills the socket's queue, as a system log that has stopped
        reading leaves it: nothing more goes in until someone reads."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            sender.setblocking(False)
            while True:
                try:
                    sender.sendto(b"<85>filler", path)
                except BlockingIOError:
                    break
        # Kept open but never read: the run finds it full throughout.
        self._stalled_socket, self._log_socket = self._log_socket, None

    def _read_system_log(self):
        log_socket = self._log_socket
        while self._log_socket is not None:
            try:
                datagram = log_socket.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._log_lock:
                self._system_log.append(datagram.decode("utf-8", errors="replace"))

    def system_log(self):
        """The datagrams the launcher sent to /dev/log so far, as text."""
        with self._log_lock:
            return list(self._system_log)

    def _stop_system_log(self):
        log_socket, self._log_socket = self._log_socket, None
        if self._log_reader is not None:
            self._log_reader.join(timeout=10)
            self._log_reader = None
        if log_socket is not None:
            # What came in after the reader's last look.
            log_socket.setblocking(False)
            while True:
                try:
                    datagram = log_socket.recv(65536)
                except OSError:
                    break
                with self._log_lock:
                    self._system_log.append(datagram.decode("utf-8", errors="replace"))
            log_socket.close()
        if self._stalled_socket is not None:
            self._stalled_socket.close()
            self._stalled_socket = None

    # -- streams ---------------------------------------------------------
    def _start_reader(self, fd, name, is_pty=False):
        def pump():
            while True:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # EIO: every holder of the pty slave is gone
                    chunk = b""
                with self._changed:
                    if not chunk:
                        self._changed.notify_all()
                        return
                    self._buffers[name] += chunk
                    self._changed.notify_all()

        thread = threading.Thread(target=pump, daemon=True)
        thread.start()
        self._readers.append(thread)

    def _feed(self, data):
        try:
            self._stdin.write(data)
        except (BrokenPipeError, ValueError):
            pass
        self.close_stdin()

    def write(self, data):
        """Bytes to the launcher's standard input (the pty when there is one)."""
        if self._master is not None and self._stdin is None:
            os.write(self._master, data)
        else:
            self._stdin.write(data)
            self._stdin.flush()

    def close_stdin(self):
        """End of input for a run on pipes (on a pty, send b"\\x04" instead)."""
        if self._stdin is not None:
            try:
                self._stdin.close()
            except BrokenPipeError:
                pass

    def output(self, stream="stdout"):
        with self._changed:
            return bytes(self._buffers[stream])

    def read_until(self, pattern, stream="stdout", timeout_s=30):
        """Waits until `pattern` (bytes) has appeared in the stream; returns all
        of it so far.  Raises AssertionError with the output on a timeout."""
        deadline = time.monotonic() + timeout_s
        with self._changed:
            while pattern not in self._buffers[stream]:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{pattern!r} not seen on {stream} within {timeout_s}s; "
                                         f"got {bytes(self._buffers[stream])[-2000:]!r}")
                self._changed.wait(left)
            return bytes(self._buffers[stream])

    def tty_attributes(self):
        """The pty's terminal attributes (termios.tcgetattr); read through the
        master, which on Linux reports the slave's, i.e. the launcher's."""
        return termios.tcgetattr(self._master)

    def resize(self, rows, cols):
        """Sets the pty's window size; the kernel sends SIGWINCH to the launcher."""
        fcntl.ioctl(self._master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    # -- process ---------------------------------------------------------
    @property
    def pid(self):
        """The launcher's PID (it is in the host's PID namespace)."""
        path = os.path.join(self.run_dir, "pid")
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            if self._proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the sandbox did not start the launcher: {self._wrapper_log()}")
            time.sleep(0.01)
        with open(path) as f:
            return int(f.read())

    def signal(self, sig):
        os.kill(self.pid, sig)

    def set_foreground(self, launcher=True):
        """With job_control: puts the launcher's process group (False: the
        wrapper's, as a shell takes the terminal back) in the pty's
        foreground, through the wrapper, which leads the session."""
        request = os.path.join(self.run_dir, "foreground")
        with open(request + ".tmp", "w") as f:
            f.write("launcher" if launcher else "wrapper")
        os.rename(request + ".tmp", request)
        wait_until(lambda: os.path.exists(request + ".done"), what="the foreground change")
        os.remove(request + ".done")

    def state(self):
        """The launcher's state letter from /proc/PID/stat ("T": stopped)."""
        with open(f"/proc/{self.pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    def _wrapper_log(self):
        try:
            with open(os.path.join(self.run_dir, "wrapper.log")) as f:
                return f.read()
        except OSError:
            return "(no wrapper log)"

    def wait(self, check_hang=True):
        """Waits for the end of the run and returns its Result.  Raises
        LauncherHung when the launcher had to be killed at timeout_s."""
        try:
            self._proc.wait(timeout=self.timeout_s + 30)
        except subprocess.TimeoutExpired:
            os.killpg(self._proc.pid, signal.SIGKILL)
            self._proc.wait()
        for thread in self._readers:
            thread.join(timeout=10)
        status_path = os.path.join(self.run_dir, "status.json")
        if not os.path.exists(status_path):
            raise RuntimeError(f"sandbox failed (wrapper status {self._proc.returncode}): "
                               f"{self._wrapper_log()}")
        with open(status_path) as f:
            status = json.load(f)
        with open(os.path.join(self.run_dir, "varlog.json")) as f:
            log_stat = json.load(f)
        logs = {}
        for name, entry in log_stat.items():
            copy = os.path.join(self.run_dir, "varlog", name)
            if os.path.isfile(copy) and "target" not in entry:
                with open(copy, "rb") as f:
                    logs[name] = f.read()
        self._stop_system_log()
        result = Result(status["returncode"], self.output("stdout"), self.output("stderr"),
                        logs, log_stat, max_rss_kib=status.get("max_rss_kib"),
                        system_log=self.system_log())
        if self._master is not None:
            result.tty_attributes = self.tty_attributes()
        self._close()
        if status["timed_out"] and check_hang:
            raise LauncherHung(result)
        return result

    def _close(self):
        if self._master is not None:
            os.close(self._master)
            self._master = None
        for pipe in (self._proc.stdout, self._proc.stderr, self._stdin):
            if pipe is not None:
                try:
                    pipe.close()
                except OSError:
                    pass
        self._stop_system_log()
        if not os.environ.get("VORNEX_E2E_KEEP"):
            shutil.rmtree(self.run_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._proc.poll() is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)  # the launcher leads its own group
            except (ProcessLookupError, RuntimeError):
                pass
            try:
                self._proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self._proc.pid, signal.SIGKILL)
                self._proc.wait()
        if os.path.isdir(self.run_dir):
            self._close()


def start_launcher(**kwargs):
    """Starts the launcher and returns a Launcher handle (a context manager
    that kills a launcher still running at its end).  Arguments: see above."""
    return Launcher(**kwargs)


def run_launcher(stdin=b"", **kwargs):
    """Runs the launcher to its end and returns its Result."""
    with Launcher(stdin=stdin, **kwargs) as run:
        return run.wait()
