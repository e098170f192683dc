#!/usr/bin/env bash
# Runs every drill DRILL_RUNS times (default 5), or those named as arguments
# (load docserver discovery broker disconnect sigterm), against the build in
# BUILD (default build/). Each run's output goes to the terminal and to
# BUILD/drills/NAME-RUN.log; a summary follows. Fails if any run failed.
set -uo pipefail
DRILLS=$(cd "$(dirname "$0")" && pwd)
export BUILD=${BUILD:-$(cd "$DRILLS/../.." && pwd)/build}
RUNS=${DRILL_RUNS:-5}
NAMES=("$@")
[[ ${#NAMES[@]} -gt 0 ]] || NAMES=(load docserver discovery broker disconnect sigterm)
mkdir -p "$BUILD/drills"
SUMMARY=()
FAILED=0
for name in "${NAMES[@]}"; do
  ok=0
  t0=$(date +%s)
  for run in $(seq "$RUNS"); do
    echo "=== $name, run $run of $RUNS"
    if bash "$DRILLS/$name.sh" 2>&1 | tee "$BUILD/drills/$name-$run.log"; then
      ok=$((ok + 1))
    else
      FAILED=1
      echo "=== $name, run $run FAILED (log: $BUILD/drills/$name-$run.log)"
    fi
  done
  SUMMARY+=("$name: $ok of $RUNS runs passed in $(($(date +%s) - t0)) s")
done
echo "=== drills"
printf '%s\n' "${SUMMARY[@]}"
exit $FAILED
