"""Many launchers at once in one sandbox, against the real engine: each run
gets its own exit status and output, and launchers logging at the same time
into the same /var/log leave every line whole in the file.

The counts are kept small for the regular suite, which also runs under two
sanitizer builds; VORNEX_E2E_FULL=1 runs the full counts:

    VORNEX_E2E_FULL=1 python3 -m unittest -v test_load
"""

import collections
import json
import os
import unittest

from fixture import PYTHON, ContainerTestCase, parse_lines, run_launcher

FULL = bool(os.environ.get("VORNEX_E2E_FULL"))
AT_ONCE = 200 if FULL else 24
LOGGING_AT_ONCE = 20

# Runs inside the sandbox in place of the launcher: starts argv[2] launchers
# at once, all with argv[3:] where "{n}" becomes their number, and prints
# each one's status, output and error as JSON.  Every launcher shares the sandbox's
# /var/log.
DRIVER = r"""
import json, os, selectors, subprocess, sys
binary, count, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
selector = selectors.DefaultSelector()
runs = []
for n in range(count):
    argv = [binary] + [str(n) if arg == "{n}" else arg for arg in command]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    run = {"proc": proc, "stdout": b"", "stderr": b""}
    runs.append(run)
    for name in ("stdout", "stderr"):
        pipe = getattr(proc, name)
        os.set_blocking(pipe.fileno(), False)
        selector.register(pipe, selectors.EVENT_READ, (run, name))
while selector.get_map():
    for key, _ in selector.select():
        run, name = key.data
        chunk = os.read(key.fd, 65536)
        if chunk:
            run[name] += chunk
        else:
            selector.unregister(key.fileobj)
            key.fileobj.close()
report = [{"status": run["proc"].wait(), "stdout": run["stdout"].hex(),
           "stderr": run["stderr"].hex()} for run in runs]
sys.stdout.write(json.dumps(report))
"""

# The command gets its number as $0.
OWN_CODE = 'echo "out-$0"; echo "err-$0" >&2; exit $(($0 % 256))'


def run_many(container, count, command, env=None, timeout_s=600):
    # No system log: the launchers started at once would overflow its queue
    # (10 datagrams) now and then, and each record it drops is a debug line.
    r = run_launcher(env={"MV_CONTAINERNAME": container.short, **(env or {})}, binary=PYTHON,
                     args=["-c", DRIVER, os.environ["VORNEX_BIN"], str(count), *command],
                     timeout_s=timeout_s, system_log=None)
    if r.status != 0:
        raise AssertionError(f"driver failed ({r.status}): {r.stderr[-3000:]!r}")
    runs = [{"status": run["status"], "stdout": bytes.fromhex(run["stdout"]),
             "stderr": bytes.fromhex(run["stderr"])} for run in json.loads(r.stdout)]
    return runs, r.logs


class LoadTest(ContainerTestCase):
    def test_launchers_started_at_once_each_get_their_own_status_and_output(self):
        runs, logs = run_many(self.c, AT_ONCE, ["sh", "-c", OWN_CODE, "{n}"])
        wrong = [(n, run) for n, run in enumerate(runs)
                 if (run["status"], run["stdout"], run["stderr"])
                 != (n % 256, f"out-{n}\n".encode(), f"err-{n}\n".encode())]
        self.assertEqual(wrong, [], f"{len(wrong)} of {AT_ONCE} runs went wrong")
        self.assertEqual(logs, {}, "a run that goes well logs nothing")

    def test_launchers_logging_at_once_leave_every_line_whole(self):
        # Filler arguments make the exec-config line about 60 KiB, far more
        # than a pipe or a page takes in one piece.
        filler = ["f" * 60] * 1000
        # The command waits for the end of its input, which the launcher logs
        # before passing it on: seven debug lines each (the launcher's version,
        # the API version in use and the pump's output states among them),
        # none cut off by the exit.
        # The input's state line follows the end passed on, so it may or may
        # not beat the exit.
        # The wait is bounded: under load the engine itself now and then
        # loses an end of input that arrives while it is still setting up
        # the exec (the same happens to its own client), and the command
        # would then wait for good.
        runs, logs = run_many(self.c, LOGGING_AT_ONCE,
                              ["sh", "-c", "read -t 10 line; " + OWN_CODE, "{n}", *filler],
                              env={"MV_LOG_LEVEL": "debug"})
        self.assertEqual([run["status"] for run in runs],
                         [n % 256 for n in range(LOGGING_AT_ONCE)])
        # Launchers that find no log file and make it at the same moment all
        # append to the one file: none moves another's new file aside.
        self.assertEqual(sorted(logs), ["vornex.log"])
        written = logs["vornex.log"]
        self.assertTrue(written.endswith(b"\n"))
        in_file = written.splitlines()
        for line in in_file:
            json.loads(line)  # a split or mixed line does not parse
        # Each launcher's own lines, from its standard error, are the file's
        # lines: none lost, none added, none changed.
        on_stderr = []
        for n, run in enumerate(runs):
            lines = [line for line in run["stderr"].splitlines() if line != f"err-{n}".encode()]
            messages = [line.get("message") for line in parse_lines(b"\n".join(lines))
                        if line.get("message") != "[pump] input"]
            self.assertEqual(messages, ["vornex", None, None, "[hijack] End of stdin",
                                        "[hijack] End of stdout", "[pump] output",
                                        "[pump] output"], lines)
            on_stderr += lines
        self.assertGreater(len(max(in_file, key=len)), 60_000)
        self.assertEqual(collections.Counter(in_file), collections.Counter(on_stderr))
        self.assertGreaterEqual(len(in_file), 7 * LOGGING_AT_ONCE)


if __name__ == "__main__":
    unittest.main()
