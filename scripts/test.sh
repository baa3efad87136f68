#!/usr/bin/env bash
# Installs what is missing, builds quorvel and its tests, and runs every test
# through CTest, in up to three runs, each from a build directory of its own:
#   asan   clang-14 with AddressSanitizer and UBSan, and the libFuzzer
#          targets, each run as a test of its own (fuzz.<name>) for
#          QUORVEL_FUZZ_SECONDS seconds                  <build>-asan
#   tsan   g++ with ThreadSanitizer                      <build>-tsan
#   plain  g++ as released, last, so that the output closes on its CTest
#          summary                                       <build>
# CTest starts throw-away PostgreSQL and MariaDB servers on loopback for the
# integration tests of each run and removes them afterwards. A run that fails
# does not stop the later ones; the script fails when any run failed and says
# which, after the last run's summary.
#   QUORVEL_BUILD_DIR     build directory of the plain run (default: build)
#   QUORVEL_TEST_RUNS     the runs, in order (default: "asan tsan plain")
#   QUORVEL_FUZZ_SECONDS  seconds each fuzz target runs in the asan run (default: 20)
#   QUORVEL_SANITIZE=1    build the plain run with ASan and UBSan as well
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
build=${QUORVEL_BUILD_DIR:-build}
runs=${QUORVEL_TEST_RUNS:-asan tsan plain}
export QUORVEL_REQUIRE_SERVERS=1
# A sanitizer's finding fails the test program that made it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

failed=()
# run NAME DIR CMAKE-ARGS...: configure, build and test one run.
run() {
  local name=$1 dir=$2
  shift 2
  echo "== $name run ($dir)"
  local started=$SECONDS
  if cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BENCH=OFF "$@" >/dev/null &&
     cmake --build "$dir" &&
     (cd "$dir" && ctest --output-on-failure -j2 --timeout 900); then
    echo "== $name run passed in $((SECONDS - started)) s"
  else
    echo "== $name run FAILED after $((SECONDS - started)) s"
    failed+=("$name")
  fi
}

for r in $runs; do
  case $r in
    asan)
      CC=clang-14 CXX=clang++-14 run asan "$build-asan" -DQUORVEL_FUZZ=ON \
        -DQUORVEL_FUZZ_SECONDS="${QUORVEL_FUZZ_SECONDS:-20}" ;;
    tsan)
      CC=gcc CXX=g++ run tsan "$build-tsan" -DQUORVEL_TSAN=ON ;;
    plain)
      CC=gcc CXX=g++ run plain "$build" -DQUORVEL_BENCH=ON \
        -DQUORVEL_SANITIZE="$([ "${QUORVEL_SANITIZE:-0}" = 1 ] && echo ON || echo OFF)" ;;
    *) echo "unknown run '$r' in QUORVEL_TEST_RUNS (asan, tsan, plain)" >&2; exit 2 ;;
  esac
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "test runs that failed: ${failed[*]}" >&2
  exit 1
fi
