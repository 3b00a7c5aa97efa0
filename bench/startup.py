#!/usr/bin/env python3
"""The launcher's own start against an empty C program's, side by side.

    python3 bench/startup.py   # as root: --launcher BIN --spawn BIN [--before BIN] [--runs N]

Every run is a whole process under vornex_bench_spawn (--private-mounts, so
the launcher finds /opt/Mirevast and writes its log to a private /var/log):
the launcher as root against a Unix socket that does not exist, so that it
goes through its whole start (log, caller check, host marker, settings) up
to its first connection and then writes its one fatal line; and an empty C
program (`int main(void) { return 0; }`, compiled here with the launcher's
hardening flags).  With --before, another build of the launcher runs in the
same rounds.  The programs take turns, the first changing from round to
round, after one warm-up each; the table has the medians of wall time and
CPU and the launcher's distance to the empty program, with the load average
before and after the runs (the machine may be shared).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

EMPTY_SOURCE = "int main(void) { return 0; }\n"
HARDENING = ["-O2", "-fPIE", "-pie", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2",
             "-Wl,-z,relro,-z,now", "-Wl,-z,noexecstack"]
REFUSING = "unix:///run/vornex-bench-no-engine/docker.sock"


def load_text():
    with open("/proc/loadavg") as f:
        return "load average " + " ".join(f.read().split()[:3]) + f" on {os.cpu_count()} CPUs"


def run_once(spawn, argv):
    report_r, report_w = os.pipe()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "USER": "root", "MV_CONTAINERNAME": "bench",
           "DOCKER_HOST": REFUSING}
    proc = subprocess.run([spawn, "--report-fd", str(report_w), "--private-mounts", "--", *argv],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=env, pass_fds=(report_w,))
    os.close(report_w)
    with os.fdopen(report_r, "rb") as f:
        report = f.read().decode()
    if proc.returncode != 0 or not report:
        raise RuntimeError(f"{argv[0]}: the measuring helper failed: {proc.stderr!r}")
    figures = json.loads(report)
    figures["cpu_s"] = figures["user_s"] + figures["sys_s"]
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--spawn", required=True, help="the vornex_bench_spawn helper")
    parser.add_argument("--before", help="another build of the launcher, in the same rounds")
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--json", help="write every sample to this file")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("startup.py: run as root (private mounts for /opt and /var/log)")
    with tempfile.TemporaryDirectory(prefix="vornex-bench-startup-") as scratch:
        empty = os.path.join(scratch, "empty")
        with open(empty + ".c", "w") as f:
            f.write(EMPTY_SOURCE)
        subprocess.run(["cc", *HARDENING, empty + ".c", "-o", empty], check=True)
        programs = {"empty C program": [empty], "vornex": [args.launcher]}
        if args.before:
            programs["vornex before"] = [args.before]
        names = list(programs)
        load_before = load_text()
        samples = {name: [] for name in names}
        for name in names:
            run_once(args.spawn, programs[name])
        for i in range(args.runs):
            shift = i % len(names)
            for name in names[shift:] + names[:shift]:
                samples[name].append(run_once(args.spawn, programs[name]))
        load_after = load_text()

    def med(name, key):
        return statistics.median(s[key] for s in samples[name]) * 1000

    print(f"Medians of {args.runs} runs each, in turn; the launcher against a Unix socket "
          f"that does not exist")
    print(f"{'program':<16} {'wall ms':>8} {'CPU ms':>8} {'wall - empty':>13} {'CPU - empty':>12}")
    for name in names:
        print(f"{name:<16} {med(name, 'wall_s'):8.2f} {med(name, 'cpu_s'):8.2f} "
              f"{med(name, 'wall_s') - med(names[0], 'wall_s'):13.2f} "
              f"{med(name, 'cpu_s') - med(names[0], 'cpu_s'):12.2f}")
    print(f"{load_before} before, {load_after} after the runs")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"load_before": load_before, "load_after": load_after,
                       "samples": samples}, f, indent=1)


if __name__ == "__main__":
    main()
