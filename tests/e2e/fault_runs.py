"""Runs each fault scenario of the end-to-end and log writer tests several
times and prints a Markdown table of runs and failures.

    sudo python3 tests/e2e/fault_runs.py BUILD_DIR [--runs N] [--load-runs N]

BUILD_DIR is a built tree (for the launcher and logger_test).  The script
starts the tree's private engine, runs the scenarios one after another (the
load test at its full count of 200 launchers), and stops the engine again.  Every scenario's test compares what reached the
console (or the log) with what was written byte for byte, so a run that
passes lost no byte; a failed run is listed with its test output.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# (scenario, how to run it, heavy): heavy ones get --load-runs runs.
SCENARIOS = [
    ("container removed during a run (interactive and piped)",
     "test_faults.RunInterruptedTest.test_container_removed_mid_run", False),
    ("engine stopped during a run (interactive and piped)",
     "test_faults.RunInterruptedTest.test_engine_stopped_mid_run", False),
    ("engine answering one byte at a time (tty and not)",
     "test_faults.OddAnswersTest.test_answers_one_byte_at_a_time", False),
    ("engine sending a 64 MiB frame",
     "test_faults.OddAnswersTest.test_one_64_mib_frame", False),
    ("200 launchers at once",
     "test_load.LoadTest.test_launchers_started_at_once_each_get_their_own_status_and_output", True),
    ("20 launchers logging at `debug`",
     "test_load.LoadTest.test_launchers_logging_at_once_leave_every_line_whole", True),
    ("log rotation by 4 threads of one writer (limit 2000 bytes)",
     "gtest:LogRotatingFile.ConcurrentLinesStayWholeAndNoneIsLostAcrossRotations", False),
    ("log rotation by 6 processes (limit 600 bytes)",
     "gtest:LogRotatingFile.WritersInSeveralProcessesLoseNoLineAcrossRotations", False),
    ("full disk under `/var/log`",
     "test_faults.LogFaultsTest.test_full_log_disk", False),
    ("line cut off by a full disk",
     "test_faults.LogFaultsTest.test_line_cut_by_a_full_log_disk", False),
    ("unwritable log directory",
     "test_faults.LogFaultsTest.test_unwritable_log_directory", False),
    ("standard input, output or error closed at start",
     "test_faults.StandardStreamsTest.test_standard_descriptor_closed_at_start", False),
    ("standard output a pipe closed by its reader (`| head -1`)",
     "test_faults.StandardStreamsTest.test_output_pipe_closed_by_its_reader", False),
    ("very long argument list",
     "test_faults.CommandLineTest.test_very_long_argument_lists", False),
    ("arguments and names with invalid UTF-8",
     "test_faults.CommandLineTest.test_arguments_and_names_that_are_not_utf8", False),
]


def run_once(build, test, env):
    if test.startswith("gtest:"):
        command = [os.path.join(build, "tests", "logger_test"), "--gtest_filter=" + test[6:]]
        cwd = None
    else:
        command = [sys.executable, "-m", "unittest", test]
        cwd = HERE
    started = time.monotonic()
    done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
    return done.returncode, time.monotonic() - started, done.stdout.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--load-runs", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    state = os.path.join(build, "tests", "e2e", "fault-runs-engine")
    env = dict(os.environ, VORNEX_BIN=os.path.join(build, "vornex"), VORNEX_E2E_STATE=state,
               PYTHONDONTWRITEBYTECODE="1", VORNEX_E2E_FULL="1")
    engine = [sys.executable, os.path.join(HERE, "engine.py")]
    subprocess.run(engine + ["start", "--state", state], check=True, env=env)
    rows = []
    try:
        for scenario, test, heavy in SCENARIOS:
            runs = args.load_runs if heavy else args.runs
            failures, seconds = 0, 0.0
            for _ in range(runs):
                status, took, output = run_once(build, test, env)
                seconds += took
                # A skipped test proves nothing: it counts as a failed run.
                if status != 0 or "skipped" in output:
                    failures += 1
                    print(f"--- {scenario}: failed run\n{output[-4000:]}", file=sys.stderr)
            rows.append((scenario, runs, failures, seconds / runs, test))
            print(f"{scenario}: {runs} runs, {failures} failed", file=sys.stderr, flush=True)
    finally:
        subprocess.run(engine + ["stop", "--state", state], env=env)
    print("| scenario | runs | failures | bytes lost | seconds per run | test |")
    print("|---|---|---|---|---|---|")
    for scenario, runs, failures, seconds, test in rows:
        lost = "0" if failures == 0 else "see the failed runs"
        print(f"| {scenario} | {runs} | {failures} | {lost} | {seconds:.1f} | `{test}` |")
    return 1 if any(row[2] for row in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
