"""Runs one launcher process inside a private mount namespace.

Started by fixture.py as `unshare -m --propagation private python3 -I
sandbox_wrapper.py RUN_DIR`; RUN_DIR/config.json says what to do.  The
wrapper builds the host view the launcher sees (tmpfs on /var/log and /opt,
test account files bound over /etc/passwd and /etc/group, a /dev of its own
whose /dev/log is the test's socket or absent), starts the
launcher with the inherited standard streams untouched, writes its PID to
RUN_DIR/pid, waits for it, copies /var/log out to RUN_DIR/varlog with a
manifest, and writes RUN_DIR/status.json.  The wrapper never reads or writes
descriptors 0 to 2; its own troubles go to RUN_DIR/wrapper.log.

Nothing here outlives the namespace: the mounts vanish with the last process
in it, so the host's /var/log, /opt and account files are never changed.
"""

import ctypes
import fcntl
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import termios
import time
import traceback

MS_RDONLY = 1
MS_REMOUNT = 32
MS_BIND = 4096
MS_MOVE = 8192
MS_REC = 16384

_libc = ctypes.CDLL(None, use_errno=True)


def mount(source, target, fstype, flags=0, data=""):
    if _libc.mount(source.encode(), target.encode(), fstype.encode() if fstype else None,
                   ctypes.c_ulong(flags), data.encode() if data else None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {fstype or 'bind'} {source} on {target}: {os.strerror(err)}")


def prepare_varlog(cfg):
    opts = "mode=0755"
    if cfg["varlog_size"] is not None:
        opts += f",size={cfg['varlog_size']}"
    mount("vornex-varlog", "/var/log", "tmpfs", 0, opts)
    for name, spec in sorted(cfg["varlog_files"].items()):
        path = os.path.join("/var/log", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if spec["kind"] == "dir":
            os.makedirs(path, exist_ok=True)
        elif spec["kind"] == "symlink":
            os.symlink(spec["target"], path)
            continue
        else:
            with open(path, "wb") as f:
                f.write(bytes.fromhex(spec["hex"]))
                if spec["size"] is not None:
                    f.truncate(spec["size"])  # sparse on tmpfs: big files cost nothing
        os.chmod(path, spec["mode"])
        os.chown(path, spec["uid"], spec["gid"])
        if spec["mtime"] is not None:
            os.utime(path, (spec["mtime"], spec["mtime"]))
    if cfg["varlog_readonly"]:
        mount("none", "/var/log", None, MS_REMOUNT | MS_RDONLY, "")


def prepare_opt(cfg):
    mount("vornex-opt", "/opt", "tmpfs", 0, "mode=0755")
    kind = cfg["opt"]
    if kind == "dir":
        os.mkdir("/opt/Mirevast")
    elif kind == "file":
        open("/opt/Mirevast", "w").close()
    elif kind == "dangling":
        os.symlink("/opt/no-such-target", "/opt/Mirevast")
    elif kind is not None:
        raise ValueError(f"unknown opt kind {kind!r}")


def prepare_accounts(run_dir):
    mount(os.path.join(run_dir, "passwd"), "/etc/passwd", None, MS_BIND)
    mount(os.path.join(run_dir, "group"), "/etc/group", None, MS_BIND)
    if os.path.isdir("/run/nscd"):
        # A caching daemon would answer from the host's files.
        mount("vornex-nscd", "/run/nscd", "tmpfs", 0, "mode=0755")


# What the sandbox's /dev holds of the host's: the devices and links a
# launcher, a shell and a pseudo-terminal use.  Anything else in the host's
# /dev (its /dev/log above all) stays out of reach.
DEV_ENTRIES = ("null", "zero", "full", "random", "urandom", "tty", "ptmx", "pts", "shm",
               "mqueue", "fd", "stdin", "stdout", "stderr", "core")


def prepare_dev(run_dir, cfg):
    """A tmpfs built in RUN_DIR/dev, holding the host's entries of
    DEV_ENTRIES (device nodes made anew with the same numbers, owner and
    mode, directories bound with what is mounted in them, links copied)
    and, when the test listens, its socket bound at log; then moved over
    /dev.  Every file is made in that tmpfs: nothing is ever created in the
    host's /dev."""
    staging = os.path.join(run_dir, "dev")
    os.mkdir(staging)
    mount("vornex-dev", staging, "tmpfs", 0, "mode=0755")
    for name in DEV_ENTRIES:
        host = os.path.join("/dev", name)
        here = os.path.join(staging, name)
        if os.path.islink(host):
            os.symlink(os.readlink(host), here)
        elif os.path.isdir(host):
            os.mkdir(here)
            mount(host, here, None, MS_BIND | MS_REC)
        elif os.path.exists(host):
            # A node of its own, not a bind of the host's: opening ptmx finds
            # its devpts by looking up "pts" beside the node it was opened
            # through, which must be this /dev's.
            st = os.stat(host)
            os.mknod(here, st.st_mode, st.st_rdev)
            os.chown(here, st.st_uid, st.st_gid)
            os.chmod(here, stat.S_IMODE(st.st_mode))
    if cfg["system_log"] is not None:
        open(os.path.join(staging, "log"), "w").close()
        mount(cfg["system_log"], os.path.join(staging, "log"), None, MS_BIND)
    mount(staging, "/dev", None, MS_MOVE)


def copy_varlog(run_dir):
    out = os.path.join(run_dir, "varlog")
    os.mkdir(out)
    manifest = {}
    for root, dirs, files in os.walk("/var/log"):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, "/var/log")
            st = os.lstat(path)
            entry = {"mode": st.st_mode, "uid": st.st_uid, "gid": st.st_gid, "size": st.st_size,
                     "mtime": st.st_mtime}
            if os.path.islink(path):
                entry["target"] = os.readlink(path)
            elif os.path.isfile(path):
                os.makedirs(os.path.dirname(os.path.join(out, rel)), exist_ok=True)
                with open(path, "rb") as src, open(os.path.join(out, rel), "wb") as dst:
                    if st.st_size > 16 << 20:
                        # Only the tail of a huge file: that is where the
                        # launcher's lines are.
                        src.seek(st.st_size - (1 << 20))
                        entry["tail_only"] = True
                    shutil.copyfileobj(src, dst)
            manifest[rel] = entry
    with open(os.path.join(run_dir, "varlog.json"), "w") as f:
        json.dump(manifest, f)


def launcher_command(cfg):
    argv = [cfg["binary"], *cfg["args"]]
    user = cfg["user"]
    if user is None:
        return argv
    groups = "--init-groups" if cfg["groups"] == "init" else "--clear-groups"
    return ["setpriv", f"--reuid={user['uid']}", f"--regid={user['gid']}", groups, "--", *argv]


WRAPPER_IGNORES = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                   signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE)


def child_setup(tty, job_control=None, tty_fd=None):
    """Runs in the child before exec: the launcher starts with default signal
    dispositions (ignored ones would be inherited), in a session of its own,
    and on a tty run with the pty on descriptor 0 as its controlling
    terminal, as under a login shell.  Standard output holds the pty also
    when standard input is a pipe.  With job_control the launcher is instead
    a job of the wrapper's session, in a process group of its own, as an
    interactive shell starts one: in the pty's foreground group or not."""

    def setup():
        for sig in WRAPPER_IGNORES:
            signal.signal(sig, signal.SIG_DFL)
        if job_control:
            os.setpgid(0, 0)
            if job_control == "foreground":
                # SIGTTOU is still ignored here, as in the wrapper.
                os.tcsetpgrp(tty_fd, os.getpid())
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
            return
        os.setsid()
        if tty:
            fcntl.ioctl(1, termios.TIOCSCTTY, 0)

    return setup


def take_terminal():
    """The wrapper, a session leader, takes the pty among descriptors 0 to 2
    as its controlling terminal, as a login shell has one; it may then hand
    the foreground to its job and take it back.  Returns that descriptor."""
    tty_fd = next(fd for fd in (0, 1, 2) if os.isatty(fd))
    fcntl.ioctl(tty_fd, termios.TIOCSCTTY, 0)
    # A shell changes the foreground from the background, too.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    return tty_fd


def serve_foreground_request(run_dir, tty_fd, launcher_pid):
    """RUN_DIR/foreground, written by the test, names the group to put in the
    pty's foreground: "launcher" or "wrapper".  Answered by renaming it to
    foreground.done."""
    request = os.path.join(run_dir, "foreground")
    if not os.path.exists(request):
        return
    with open(request) as f:
        who = f.read()
    os.tcsetpgrp(tty_fd, launcher_pid if who == "launcher" else os.getpgrp())
    os.rename(request, request + ".done")


def main():
    run_dir = sys.argv[1]
    with open(os.path.join(run_dir, "config.json")) as f:
        cfg = json.load(f)
    prepare_accounts(run_dir)
    prepare_varlog(cfg)
    prepare_opt(cfg)
    prepare_dev(run_dir, cfg)

    job_control = cfg.get("job_control")
    tty_fd = take_terminal() if job_control else None
    proc = subprocess.Popen(
        launcher_command(cfg), env=cfg["env"], close_fds=True,
        preexec_fn=child_setup(cfg["tty"], job_control, tty_fd))
    with open(os.path.join(run_dir, "pid.tmp"), "w") as f:
        f.write(str(proc.pid))
    os.rename(os.path.join(run_dir, "pid.tmp"), os.path.join(run_dir, "pid"))

    # Reaped by wait4 for the launcher's peak resident memory (ru_maxrss).
    timed_out = False
    deadline = time.monotonic() + cfg["timeout_s"]
    while True:
        pid, wait_status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if tty_fd is not None:
            serve_foreground_request(run_dir, tty_fd, proc.pid)
        if time.monotonic() > deadline and not timed_out:
            timed_out = True
            # The whole group: a child of the hung process may hold the output pipes.
            os.killpg(proc.pid, signal.SIGKILL)
        time.sleep(0.005)
    proc.returncode = os.waitstatus_to_exitcode(wait_status)
    copy_varlog(run_dir)
    with open(os.path.join(run_dir, "status.tmp"), "w") as f:
        json.dump({"returncode": proc.returncode, "timed_out": timed_out,
                   "max_rss_kib": usage.ru_maxrss}, f)
    os.rename(os.path.join(run_dir, "status.tmp"), os.path.join(run_dir, "status.json"))
    rc = proc.returncode
    return rc if rc >= 0 else 128 - rc


if __name__ == "__main__":
    # The launcher's signals are the test's business; keep the wrapper alive
    # for the copy-out whatever the test sends around.
    for sig in WRAPPER_IGNORES:
        signal.signal(sig, signal.SIG_IGN)
    try:
        sys.exit(main())
    except Exception:  # noqa: BLE001 - everything is reported to the log file
        with open(os.path.join(sys.argv[1], "wrapper.log"), "a") as log:
            traceback.print_exc(file=log)
        sys.exit(125)
