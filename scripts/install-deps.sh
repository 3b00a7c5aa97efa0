#!/usr/bin/env bash
# Installs, from Debian's archive, what vornex needs to be built, tried and
# tested.  Only missing packages are installed, so running it again is cheap.
#
#   scripts/install-deps.sh [build] [run] [test]     (default: all three)
#
# build: compiler, CMake, Boost, OpenSSL.  run: a container engine and the
# static busybox the demo and test images are made of.  test: GoogleTest,
# Python 3 and the util-linux tools the end-to-end sandbox uses, and clang 14
# with its sanitizer and libFuzzer runtimes and llvm-symbolizer (the fuzz
# targets, readable sanitizer reports), and the tools the release tests
# inspect the binary and the manual page with and build (dpkg-buildpackage,
# debhelper, fakeroot) and check (lintian) the Debian package with, clang-format
# for the style check, and Google
# Benchmark for the microbenchmarks in bench/, and podman, one of the engines
# the end-to-end tests run against (Debian 13's dockerd, another, is fetched
# by the tests themselves and never installed), and sudo, whose pseudo-terminal
# one end-to-end test starts the launcher in.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root" >&2
  exit 1
fi

build=(cmake make g++ libboost1.81-dev libboost-json1.81-dev libssl-dev)
run=(docker.io busybox-static)
test=(libgtest-dev libgmock-dev python3 util-linux mount coreutils podman
      clang-14 libclang-rt-14-dev llvm-14 clang-format-14
      binutils dpkg-dev man-db groff-base bsdextrautils build-essential debhelper lintian fakeroot
      libbenchmark-dev sudo)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build run test)
wanted=()
for group in "${groups[@]}"; do
  case "$group" in
    build) wanted+=("${build[@]}") ;;
    run) wanted+=("${run[@]}") ;;
    test) wanted+=("${test[@]}") ;;
    *) echo "install-deps.sh: unknown group '$group' (build, run, test)" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps.sh: all packages present"
  exit 0
fi
echo "install-deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
