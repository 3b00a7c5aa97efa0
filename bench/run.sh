#!/usr/bin/env bash
# The launcher against the stock client, as root:
#
#   sudo bench/run.sh [--quick] [--runs N] [--only start,roundtrip,...] [--json FILE]
#                     [--engines KIND,...] [--endpoints unix,tcp,tls,tcp-slow,tls-slow]
#
# Builds a Release tree in build-bench/ (VORNEX_BENCH_BUILD_DIR), then runs
# bench.py with it against a private engine (started in /tmp/vornex-bench-engine
# and stopped at the end, unless one already runs there), with two stock
# clients: /usr/bin/docker (Debian 12's 20.10) and the newest a Debian user
# can have (unstable's docker-cli, fetched with a private apt configuration
# into build-bench/downloads and unpacked, never installed); and the start
# scenario on the other test engines too (Debian 13's dockerd, fetched there
# as well, and podman; --engines '' for none);
# --endpoints adds start and roundtrip over TCP, TLS and a slow relay.
# Every option goes to bench.py; `python3 bench/bench.py --help` lists them.
# The full run takes about ten minutes on two cores; --quick, seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: run as root" >&2
  exit 1
fi
BUILD=${VORNEX_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVORNEX_BUILD_BENCH=ON </dev/null >/dev/null
cmake --build "$BUILD" -j2 --target vornex vornex_bench_spawn vornex_microbench </dev/null >/dev/null
exec /usr/bin/python3 bench/bench.py --launcher "$BUILD/vornex" \
  --spawn "$BUILD/bench/vornex_bench_spawn" --downloads "$BUILD/downloads" "$@"
