#!/usr/bin/env python3
"""How a run ends: the launcher beside the stock clients, on private engines.

    sudo python3 bench/ending.py --launcher new=build-dev/vornex \\
        [--launcher old=OLD/vornex] --state /tmp/meas-docker20 \\
        [--state /tmp/meas-docker26] [--downloads build-test/tests/e2e/downloads]

Each --state names an engine started with tests/e2e/engine.py (`engine.py
start --kind docker20 --state DIR`, `--kind docker26 ...`); one that is not
running is started here and stopped at the end.  Clients: each --launcher
(NAME=PATH), Debian 12's `docker` 20.10 (/usr/bin/docker) and the newest stock
client the tests fetch (tests/e2e/engine.py's fetch_newest_cli, cached in
--downloads), each stock client as `docker exec -i mirevast_x sh -c ...`.
Every run is without a TTY (standard input /dev/null or a pipe).

Scenarios:

  1 hup-ignored  `sh -c 'trap "" HUP; exec CLIENT ... sh -c "echo started;
                 sleep 3; echo done"'` (as `nohup` starts it), SIGHUP to the
                 client once "started" has come: did "done" arrive
  1b int-ignored the same with INT, as a non-interactive shell starts a
                 background job, and SIGINT (a Ctrl-C meant for the foreground)
  2 timeout      `timeout --preserve-status -s TERM 2 CLIENT ... sh -c
                 'sleep 100; :'`: is the sleep left running
  2b timeout-trap the same with `trap "" TERM` in front: both ignore TERM
  3 yes-head     `CLIENT ... sh -c 'trap "" PIPE; yes' | head -1`
  4 engine-lost  the engine reached through a relay socket
                 (tests/e2e/fixture.py's CuttableRelay) that, once the command
                 has said "ready", drops the stream and refuses every later
                 connection, as a dead engine would; the command goes on with
                 `sleep 20`

Per row: the client's exit status (-N: killed by signal N; under
`timeout` and in the pipe, 128+N as they report it), what still runs
in the container 2 s after the client ended (every process but the
container's first and the `ps` that looks), the launcher's lines (level:
message [error]) or the stock client's standard error, and in scenario 1
whether the "done" written after the hang-up was lost.  Leftovers are killed
after each row.  The launcher runs in a mount namespace of its own with
tmpfs on /opt (with /opt/Mirevast) and a private directory on /var/log, so
the machine's files stay untouched; the stock clients run the same way.
"""

import argparse
import contextlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import engine as engine_fixture  # noqa: E402
from fixture import CuttableRelay  # noqa: E402

RUN_LIMIT_S = 30
BASE_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
# Mounts of its own for the launcher: its host marker and its log file.
# Where the machine has a system log, /dev/log is covered by an empty file
# of the private /var/log: the launcher's record of each run goes nowhere,
# never into the machine's journal.
NAMESPACE = ("mount -t tmpfs -o mode=0755 vornex-ending /opt && mkdir /opt/Mirevast && "
             'mount --bind "$0" /var/log && '
             "{ ! [ -e /dev/log ] || { : > /var/log/.no-dev-log && "
             "mount --bind /var/log/.no-dev-log /dev/log; }; } && exec \"$@\"")


class Client:
    def __init__(self, name, path, launcher, eng, container, docker_host=None):
        self.name, self.path, self.launcher = name, path, launcher
        self.eng, self.container = eng, container
        env = dict(BASE_ENV, DOCKER_HOST=docker_host or eng.docker_host)
        if launcher:
            env.update(USER="root", MV_CONTAINERNAME=container.short)
        else:
            env["DOCKER_CONFIG"] = eng.paths.cli_config
        self.env = env

    def argv(self, script):
        if self.launcher:
            return [self.path, "sh", "-c", script]
        return [self.path, "exec", "-i", self.container.name, "sh", "-c", script]


class Outcome:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err


def run(client, script, wrap=lambda argv: argv, event=None, stdin=subprocess.DEVNULL,
        docker_host=None):
    """The client (inside `wrap`'s command line) in a session of its own;
    event(proc, out_path) is called while it runs.  Returns its Outcome;
    status None when it had to be killed after RUN_LIMIT_S."""
    env = dict(client.env)
    if docker_host:
        env["DOCKER_HOST"] = docker_host
    logdir = tempfile.mkdtemp(prefix="vornex-ending-log-")
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", NAMESPACE, logdir,
                *wrap(client.argv(script))]
        proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err, env=env,
                                start_new_session=True)
        try:
            if event:
                event(proc, out)
            proc.wait(RUN_LIMIT_S)
            status = proc.returncode
        except subprocess.TimeoutExpired:
            with contextlib.suppress(OSError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            status = None
        finally:
            if proc.poll() is None:
                with contextlib.suppress(OSError):
                    os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        out.seek(0)
        err.seek(0)
        outcome = Outcome(status, out.read(), err.read())
    shutil.rmtree(logdir, ignore_errors=True)
    return outcome


def wait_output(out, wanted, limit_s=15):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        out.seek(0)
        if wanted in out.read():
            return True
        time.sleep(0.05)
    return False


def leftovers(client):
    """What runs in the container besides its first process; kills it."""
    listing = client.eng.docker("exec", client.container.name, "ps", "-o", "pid,stat,args")
    found = []
    for line in listing.stdout.decode(errors="replace").splitlines()[1:]:
        pid, stat, args = (line.split(None, 2) + [""])[:3]
        # The container's first process (`sleep`) reaps no orphan: the
        # zombies of ended commands are no command left running.
        if pid == "1" or stat.startswith("Z") or args.startswith("ps -o"):
            continue
        found.append((pid, args))
    if found:
        client.eng.docker("exec", client.container.name, "kill", "-9",
                          *[pid for pid, _ in found], check=False)
    return ", ".join(f"`{args}`" for _, args in found) or "nothing"


def said(client, outcome):
    """The launcher's lines as level: message [error]; a stock client's
    standard error as it is."""
    if not client.launcher:
        text = " ".join(outcome.err.decode(errors="replace").split())
        return f"\"{text}\"" if text else "nothing"
    lines = []
    for raw in outcome.err.splitlines():
        try:
            line = json.loads(raw)
        except ValueError:
            lines.append(raw.decode(errors="replace"))
            continue
        text = f"{line.get('level')}: {line.get('message')}"
        if line.get("error"):
            text += f" [{line['error']}]"
        lines.append(text)
    return "; ".join(lines) or "nothing"


def status_text(status):
    return "hung (killed after 30 s)" if status is None else str(status)


def row(client, outcome, lost=None):
    time.sleep(2)
    cells = [status_text(outcome.status), leftovers(client), said(client, outcome)]
    cells.append("—" if lost is None else ("lost" if lost else "arrived"))
    return cells


def ignored_at_start(client, number):
    def event(proc, out):
        if wait_output(out, b"started"):
            os.killpg(proc.pid, number)

    outcome = run(client, "echo started; sleep 3; echo done",
                  wrap=lambda argv: ["sh", "-c", f'trap "" {number}; exec "$@"', "sh", *argv],
                  event=event)
    return row(client, outcome, lost=b"done" not in outcome.out)


def timeout_term(client, trap=""):
    outcome = run(client, f"{trap}sleep 100; :",
                  wrap=lambda argv: ["timeout", "--preserve-status", "-s", "TERM", "2", *argv])
    return row(client, outcome)


def yes_head(client):
    # The client's own status, not head's.
    outcome = run(client, 'trap "" PIPE; yes',
                  wrap=lambda argv: ["bash", "-c",
                                     shlex.join(argv) + " | head -1 >/dev/null; "
                                     "exit ${PIPESTATUS[0]}"])
    return row(client, outcome)


def engine_lost(client):
    with CuttableRelay(client.eng.socket) as relay:
        def event(proc, out):
            if wait_output(out, b"ready"):
                relay.cut(engine_gone=True)

        outcome = run(client, "echo ready; sleep 20", event=event, docker_host=relay.url)
    return row(client, outcome)


SCENARIOS = [
    ("1 SIGHUP, started with HUP ignored", lambda c: ignored_at_start(c, signal.SIGHUP)),
    ("1b SIGINT, started with INT ignored",
     lambda c: ignored_at_start(c, signal.SIGINT)),
    ("2 `timeout -s TERM 2`, `sleep 100; :`", timeout_term),
    ("2b the same, `trap \"\" TERM` in front", lambda c: timeout_term(c, 'trap "" TERM; ')),
    ("3 `trap \"\" PIPE; yes` \\| `head -1`", yes_head),
    ("4 engine lost (relay stops)", engine_lost),
]


@contextlib.contextmanager
def engine_at(state, downloads):
    started = False
    try:
        eng = engine_fixture.Engine.running(state)
    except RuntimeError:
        kind = "docker26" if "26" in os.path.basename(state.rstrip("/")) else "docker20"
        engine_fixture.start(state, kind, downloads)
        started = True
        eng = engine_fixture.Engine.running(state)
    try:
        yield eng
    finally:
        if started:
            engine_fixture.stop(state, quiet=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launcher", action="append", required=True, help="NAME=PATH")
    parser.add_argument("--state", action="append", required=True,
                        help="an engine's state directory (tests/e2e/engine.py)")
    parser.add_argument("--downloads", default="build-test/tests/e2e/downloads")
    parser.add_argument("--only", default=None, help="scenario numbers, e.g. 1,3")
    args = parser.parse_args()

    newest, newest_version = engine_fixture.fetch_newest_cli(args.downloads)
    clients = [(name, path, True) for name, path in
               (item.split("=", 1) for item in args.launcher)]
    clients += [("docker 20.10 exec -i", "/usr/bin/docker", False),
                (f"docker {newest_version.split('+')[0]} exec -i", newest, False)]
    scenarios = [s for s in SCENARIOS
                 if not args.only or s[0].split()[0] in args.only.split(",")]
    with open("/proc/loadavg") as f:
        load_before = " ".join(f.read().split()[:3])
    print(f"{time.strftime('%Y-%m-%d %H:%M %Z')}, load average {load_before} at the start")
    for state in args.state:
        with engine_at(state, args.downloads) as eng, eng.container() as container:
            print(f"\n### {eng.kind}: engine {eng.version}, API {eng.api_version}\n")
            print("| scenario | client | status | left running 2 s later | said | "
                  "data after the event |")
            print("|---|---|---|---|---|---|")
            for title, scenario in scenarios:
                for name, path, launcher in clients:
                    client = Client(name, path, launcher, eng, container)
                    try:
                        cells = scenario(client)
                    except Exception as error:  # one failed row, not the table
                        cells = [f"error: {error}", "", "", ""]
                    print(f"| {title} | {name} | " + " | ".join(cells) + " |", flush=True)
    with open("/proc/loadavg") as f:
        print(f"\nload average {' '.join(f.read().split()[:3])} at the end")


if __name__ == "__main__":
    main()
