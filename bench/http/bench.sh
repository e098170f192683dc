#!/usr/bin/env bash
# Small requests (GET /api/v1/info) side by side: the service, a Go net/http
# server and nginx serving the same bytes, one pinned core each, in one run;
# then the service alone under 64 connections for a minute, its memory and
# threads sampled as it goes.
#
# Usage: bench.sh <r7-office binary> <work dir>
# Environment: REPS (3), DUR (10s), SOAK (60, seconds; 0 skips the soak),
# PEERS, as run.sh takes them.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
R7_BIN=$(realpath "$1")
WORK=$(mkdir -p "$2" && realpath "$2")
OUT=$WORK/results-$(date -u +%Y%m%dT%H%M%SZ)
PORT=${PORT:-18080}
SOAK=${SOAK:-60}
PY=${PY:-/usr/bin/python3}

# 1. The Go peer, built in the work dir (the sources may be read-only).
(cd "$HERE/go" && GOCACHE=$WORK/gocache GOFLAGS=-mod=mod go build -o "$WORK/infoserver" .)

# 2. The side-by-side runs.
mkdir -p "$OUT"
GEN=$(mktemp -d)
trap 'rm -rf "$GEN"' EXIT
GO_BIN=$WORK/infoserver R7_BIN=$R7_BIN OUT=$OUT GEN=$GEN PORT=$PORT bash "$HERE/run.sh"
"$PY" "$HERE/parse.py" "$OUT" > "$OUT/all-runs.md"
"$PY" "$HERE/summarize.py" "$OUT" | tee "$OUT/summary.md"

# 3. The soak: resident memory and threads every 10 s under steady load.
if [ "$SOAK" -gt 0 ]; then
  cfg=$GEN/soak.json
  printf '{"http":{"host":"127.0.0.1","port":%s},"log":{"path":"%s/soak.log","lvl":4},"discovery":{"url":"http://127.0.0.1:1"},"rabbit_mq":{"host":"127.0.0.1","port":"1"}}\n' \
    "$PORT" "$GEN" > "$cfg"
  taskset -c "${SERVER_CPU:-1}" "$R7_BIN" --config "$cfg" run > /dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$PORT/api/v1/info" && break; sleep 0.1; done
  taskset -c "${WRK_CPU:-0}" wrk -t1 -c64 -d"${SOAK}s" --latency "http://127.0.0.1:$PORT/api/v1/info" \
    > "$OUT/soak-wrk.txt" &
  wrk_pid=$!
  {
    echo "| second | RSS MiB | threads |"
    echo "|---|---|---|"
    for s in $(seq 0 10 "$SOAK"); do
      [ "$s" -gt 0 ] && sleep 10
      printf '| %s | %.1f | %s |\n' "$s" "$(awk '/^VmRSS/{print $2/1024}' /proc/$pid/status)" \
        "$(awk '/^Threads/{print $2}' /proc/$pid/status)"
    done
  } | tee "$OUT/soak.md"
  wait "$wrk_pid"
  grep -E "Requests/sec|99%" "$OUT/soak-wrk.txt" | tee -a "$OUT/soak.md"
  kill -TERM "$pid"
  wait "$pid" || true
fi
echo "results in $OUT"
