#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang-14 and runs each
# for longer than the test command does.
#   scripts/fuzz.sh SECONDS [NAME...]   run each named target (default: all)
#                                       for SECONDS seconds, one after another
#   QUORVEL_FUZZ_BUILD_DIR  build directory (default: build-fuzz)
# What the runs learn is kept in <build>/fuzz-corpus/<name>/ and seeds the
# next run; a finding is written to <build>/fuzz-artifacts/ and makes the
# script fail. Each target's closing statistics (runs, coverage) are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] && [[ $1 =~ ^[0-9]+$ ]] || { echo "usage: $0 SECONDS [NAME...]" >&2; exit 2; }
seconds=$1
shift
bash scripts/install-deps.sh fuzz
build=${QUORVEL_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_FUZZ=ON -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    names+=("${name%_fuzz}")
  done
fi
cmake --build "$build" --target "${names[@]/%/_fuzz}"

failed=()
for name in "${names[@]}"; do
  corpus=$build/fuzz-corpus/$name
  mkdir -p "$corpus" "$build/fuzz-artifacts"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "== $name: $seconds s"
  log=$build/fuzz-artifacts/$name.log
  if "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
  else
    echo "   FINDING (see $log)"
    tail -30 "$log"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz targets without findings: ${names[*]}"
