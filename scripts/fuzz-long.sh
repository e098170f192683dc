#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for 10 million executions or 30
# minutes, whichever comes first, FUZZ_JOBS (default two) at a time, and
# prints one line per target: executions, time, and whether it found anything.
# Usage: fuzz-long.sh <fuzz build dir> [seconds] [runs]
# FUZZ_TIMEOUT (default 10) is the seconds one input may take; raise it when
# the runs share a busy machine at low priority. FUZZ_TARGETS (names separated
# by spaces) runs those targets only, in that order.
set -euo pipefail
dir=${1:?fuzz build directory}
secs=${2:-1800}
runs=${3:-10000000}
root=$(cd "$(dirname "$0")/.." && pwd)
out="$dir/long"
mkdir -p "$out"
targets=${FUZZ_TARGETS:-$(find "$dir/fuzz" -maxdepth 1 -type f -executable -name '*_fuzz' -printf '%f\n' | sort)}
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_one() {
  local t=$1
  mkdir -p "$out/corpus-$t"
  local rc=0
  "$dir/fuzz/$t" -runs="$runs" -max_total_time="$secs" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$out/$t-" \
    "$out/corpus-$t" "$root/fuzz/corpus/$t" > "$out/$t.log" 2>&1 || rc=$?
  local execs time
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  time=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t.log" | tail -1)
  echo "$t: rc=$rc executions=${execs:-?} exec/s=${time:-?}"
}
export -f run_one
export dir out secs runs root
printf '%s\n' $targets | xargs -P "${FUZZ_JOBS:-2}" -I{} bash -c 'run_one {}' | tee "$out/summary.txt"
! grep -v ' rc=0 ' "$out/summary.txt"
