#!/usr/bin/env bash
# Builds vornex and runs every test, unit and end-to-end, as root:
#
#   scripts/test-it.sh      (as root)
#
# Installs what is missing, then runs these stages, each in a build tree of
# its own:
#
#   asan  the whole suite built with AddressSanitizer + UndefinedBehaviorSanitizer
#         (build-asan/)
#   tsan  the whole suite built with ThreadSanitizer (build-tsan/)
#   fuzz  each libFuzzer target for VORNEX_FUZZ_SECONDS (default 20) from its
#         seed corpus in fuzz/corpus/ (build-fuzz/; clang 14)
#   release  a Release build (-O3) with its tests and the unit tests run
#         (build-release/): the optimiser raises warnings of its own, and
#         warnings are errors, so every build type must build
#   main  the normal build and the whole suite (build-test/, or
#         VORNEX_TEST_BUILD_DIR), last, so the run ends with CTest's summary;
#         the only stage that builds the Debian package (release.test_package:
#         dpkg-buildpackage from a copy of the source, then lintian)
#
# VORNEX_TEST_STAGES picks some of them ("main" alone is the quick run).  A
# sanitizer report aborts the process that made it, so the test fails.  The
# end-to-end tests of each tree start private container engines of their own
# (tests/e2e/engine.py: Debian 12's dockerd for the whole suite; Debian 13's
# and, but in the tsan tree, unstable's with its containerd, fetched into the
# tree, and podman's service for test_core and bench.quick)
# and stop them at the end, also when a test fails or the run is interrupted; the machine's own engine, /var/log, /opt and account
# files are left alone.  The exit status is the tests' verdict: non-zero when
# any stage failed; a failed build counts as a failure.  Needs no standard input.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "test-it.sh: run as root" >&2
  exit 1
fi
BUILD=${VORNEX_TEST_BUILD_DIR:-build-test}
STAGES=${VORNEX_TEST_STAGES:-asan tsan fuzz release main}
FUZZ_SECONDS=${VORNEX_FUZZ_SECONDS:-20}

bash scripts/install-deps.sh build run test </dev/null || exit 1

mkdir -p "$BUILD"
# Two runs in one checkout would share the engines; the second waits.
exec 9>"$BUILD/.test-it.lock"
flock 9

engine_trees=()
stop_engines() {
  local tree state
  for tree in "${engine_trees[@]}"; do
    for state in engine engine_docker26 engine_docker26_min144 engine_docker28 \
      engine_docker28_min146 engine_podman; do
      state=$tree/tests/e2e/$state
      [ -d "$state" ] || continue
      /usr/bin/python3 tests/e2e/engine.py stop --state "$state" >/dev/null ||
        echo "test-it.sh: could not stop the test engine (state $state)" >&2
    done
  done
}
trap stop_engines EXIT
trap 'exit 130' INT TERM

# Sanitizer reports end the process with SIGABRT (never a plain exit status 1,
# which the launcher itself uses).  No leak checking in the test trees: the
# launcher keeps its process-wide objects (logger, console context, tasks
# that are never joined) until _exit by design, and the unit tests that start
# those tasks keep their objects alive the same way (LeakSanitizer would only
# list them); the fuzz targets, whose pieces own everything they allocate,
# do check for leaks.  Fork-based tests fork a process that has threads and
# create threads in the child; TSan allows that with die_after_fork=0.
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer TSAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=0:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:die_after_fork=0

failed=()
timings=()

# build_tree DIR CMAKE_ARGS...: configures and builds DIR, keeping going past
# a broken file so every test that can be built still runs; 1 on failure.
build_tree() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DVORNEX_BUILD_TESTS=ON "$@" </dev/null || return 1
  local keep_going=()
  [ -f "$dir/Makefile" ] && keep_going=(-- -k)
  cmake --build "$dir" -j2 "${keep_going[@]}" </dev/null
}

# test_tree NAME DIR CMAKE_ARGS...: one whole-suite stage.
test_tree() {
  local name=$1 dir=$2
  shift 2
  local started=$SECONDS status=0
  echo "test-it.sh: stage $name: building in $dir"
  if ! build_tree "$dir" "$@"; then
    echo "test-it.sh: stage $name: the build failed; running the tests that were built" >&2
    failed+=("$name (build)")
  fi
  echo "test-it.sh: stage $name: build took $((SECONDS - started))s"
  engine_trees+=("$dir")
  ctest --test-dir "$dir" --output-on-failure -j2 --no-tests=error </dev/null || status=$?
  [ $status -ne 0 ] && failed+=("$name (tests)")
  timings+=("$name: $((SECONDS - started))s")
  return $status
}

# The Release tree: built whole, tests included; its unit tests run, while the
# end-to-end and release suites, which the main stage runs on a hardened
# build already, are left out.
run_release() {
  local started=$SECONDS dir=build-release status=0
  echo "test-it.sh: stage release: building in $dir"
  if ! build_tree "$dir" -DCMAKE_BUILD_TYPE=Release; then
    echo "test-it.sh: stage release: the build failed; running the tests that were built" >&2
    failed+=("release (build)")
  fi
  echo "test-it.sh: stage release: build took $((SECONDS - started))s"
  ctest --test-dir "$dir" --output-on-failure -j2 --no-tests=error \
    -E '^(e2e\.|engine_|release\.)' </dev/null || status=$?
  [ $status -ne 0 ] && failed+=("release (tests)")
  timings+=("release: $((SECONDS - started))s")
  return $status
}

run_fuzz() {
  local started=$SECONDS dir=build-fuzz
  echo "test-it.sh: stage fuzz: building in $dir"
  if ! cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++-14 -DVORNEX_FUZZ=ON \
      -DVORNEX_BUILD_TESTS=OFF </dev/null ||
    ! cmake --build "$dir" --target fuzz_all -j2 </dev/null; then
    failed+=("fuzz (build)")
    timings+=("fuzz: $((SECONDS - started))s")
    return 1
  fi
  # New inputs go to a scratch corpus in the build tree; the committed seeds
  # are only read.  A finding is kept in $dir/artifacts/.
  mkdir -p "$dir/artifacts"
  local target
  for target in fuzz/corpus/*/; do
    target=$(basename "$target")
    mkdir -p "$dir/corpus/$target"
    echo "test-it.sh: fuzzing $target for ${FUZZ_SECONDS}s"
    # libFuzzer catches the report itself and saves the input.
    if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$dir/fuzz/${target}_fuzz" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$target-" "$dir/corpus/$target" "fuzz/corpus/$target" \
        </dev/null >"$dir/$target.log" 2>&1; then
      tail -n 60 "$dir/$target.log" >&2
      failed+=("fuzz ($target)")
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|^#[0-9]+.*DONE' \
      "$dir/$target.log" | sed "s/^/  $target: /"
  done
  timings+=("fuzz: $((SECONDS - started))s")
}

for stage in $STAGES; do
  case "$stage" in
    # The newest engine (Docker 28.5: a fetch, two more engines and their
    # test_core) runs in the asan and main trees; in the thread sanitizer's,
    # the slowest, it would add most and find least.
    # The Debian package is built from the source by dpkg-buildpackage, the
    # same whatever the tree: the main stage builds and checks it, once.
    asan) test_tree asan build-asan -DVORNEX_SANITIZE=address,undefined \
      -DVORNEX_E2E_NEWEST_ENGINE=ON -DVORNEX_RELEASE_PACKAGE_TEST=OFF ;;
    tsan) test_tree tsan build-tsan -DVORNEX_SANITIZE=thread -DVORNEX_E2E_NEWEST_ENGINE=OFF \
      -DVORNEX_RELEASE_PACKAGE_TEST=OFF ;;
    fuzz) run_fuzz ;;
    release) run_release ;;
    main) ;;
    *) echo "test-it.sh: unknown stage '$stage' (asan, tsan, fuzz, release, main)" >&2; exit 2 ;;
  esac
done

main_status=0
if [[ " $STAGES " == *" main "* ]]; then
  started=$SECONDS
  if ! build_tree "$BUILD" -DVORNEX_E2E_NEWEST_ENGINE=ON -DVORNEX_E2E_TLS_REKEY_ROUNDS=20; then
    echo "test-it.sh: the build failed; running the tests that were built" >&2
    failed+=("main (build)")
  fi
  echo "test-it.sh: build took $((SECONDS - started))s"
  for timing in "${timings[@]}"; do echo "test-it.sh: stage $timing"; done
  [ ${#failed[@]} -gt 0 ] && echo "test-it.sh: failed stages: ${failed[*]}" >&2
  engine_trees+=("$BUILD")
  ctest --test-dir "$BUILD" --output-on-failure -j2 --no-tests=error </dev/null
  main_status=$?
else
  for timing in "${timings[@]}"; do echo "test-it.sh: stage $timing"; done
  [ ${#failed[@]} -gt 0 ] && echo "test-it.sh: failed: ${failed[*]}" >&2
fi

# The verdict: the main suite's, or failure when an earlier stage failed (told
# above, just before the main suite's summary).
if [ ${#failed[@]} -gt 0 ]; then
  [ $main_status -ne 0 ] && exit $main_status
  exit 1
fi
exit $main_status
