#!/usr/bin/env bash
# Builds vornex and runs every test, unit and end-to-end, as root:
#
#   sudo scripts/test-it.sh
#
# Installs what is missing, builds in build-test/ (VORNEX_TEST_BUILD_DIR to
# change it), and runs CTest.  The end-to-end tests start a private container
# engine of their own (tests/e2e/engine.py) and stop it at the end, also when
# a test fails or the run is interrupted; the machine's own engine, /var/log,
# /opt and account files are left alone.  The exit status is the tests'
# verdict; a failed build counts as a failure.  Needs no standard input.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "test-it.sh: run as root: sudo $0 $*" >&2
  exit 1
fi
BUILD=${VORNEX_TEST_BUILD_DIR:-build-test}
ENGINE_STATE="$BUILD/tests/e2e/engine"

bash scripts/install-deps.sh build run test </dev/null || exit 1

mkdir -p "$BUILD"
# Two runs in one build tree would share the engine; the second waits.
exec 9>"$BUILD/.test-it.lock"
flock 9

stop_engine() {
  /usr/bin/python3 tests/e2e/engine.py stop --state "$ENGINE_STATE" >/dev/null ||
    echo "test-it.sh: could not stop the test engine (state $ENGINE_STATE)" >&2
}
trap stop_engine EXIT
trap 'exit 130' INT TERM

started=$SECONDS
cmake -S . -B "$BUILD" -DVORNEX_BUILD_TESTS=ON </dev/null || exit 1
# Keep going past a broken file so every test that can be built still runs.
keep_going=()
[ -f "$BUILD/Makefile" ] && keep_going=(-- -k)
cmake --build "$BUILD" -j2 "${keep_going[@]}" </dev/null
build_status=$?
[ $build_status -ne 0 ] && echo "test-it.sh: the build failed; running the tests that were built" >&2

echo "test-it.sh: build took $((SECONDS - started))s"
ctest --test-dir "$BUILD" --output-on-failure -j2 --no-tests=error </dev/null
test_status=$?
if [ $test_status -ne 0 ]; then
  exit $test_status
fi
exit $build_status
