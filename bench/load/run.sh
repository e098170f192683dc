#!/usr/bin/env bash
# End-to-end load benchmark. The service streams load-data of big.csv (about
# 108 MB, 1,000,000 rows x 10 columns) from the fake document server over
# loopback to a client (curl) that reads and discards the stream. In the same
# run, the peers do the same job on the same file:
#   - the bound: read the file into memory and count its newlines (memchr);
#   - DuckDB with one thread: CSV to JSON rows (its own NDJSON writer).
# Reports the median of RUNS runs each, input MB/s, the service's peak RSS,
# and rows/s of a load with limit 0 (one row per chunk).
#
# usage: bench/load/run.sh BUILD_DIR   (BUILD_DIR holds r7-office and tests/fakes/r7-fake-server)
set -euo pipefail

BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
WORK=$BUILD/load-bench
DATA=$WORK/data
PEERS=$WORK/peers
RUNS=${RUNS:-3}
mkdir -p "$WORK" "$DATA"

bash "$ROOT/scripts/install-bench-deps.sh" "$PEERS"
if [ ! -f "$DATA/big.csv" ]; then
  /usr/bin/python3 "$HERE/gen_data.py" --out "$DATA" --no-xlsx
fi
gcc -O2 -o "$WORK/memchr_count" "$HERE/memchr_count.c"
FILE="$DATA/big.csv"
SIZE=$(stat -c %s "$FILE")
MB=$(awk -v s="$SIZE" 'BEGIN { printf "%.1f", s / 1e6 }')

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Runs a command RUNS times; prints the median wall time in seconds.
time_runs() {
  for _ in $(seq "$RUNS"); do
    local t0 t1
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    elapsed "$t0" "$t1"
    echo
  done | median
}
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# The fake document server over the data folder.
FAKE_PORT=$(free_port)
"$BUILD/tests/fakes/r7-fake-server" --root "$DATA" --port "$FAKE_PORT" --login bench --password bench \
  >"$WORK/fake.log" 2>&1 &
PIDS+=($!)
R7_URL="http://127.0.0.1:$FAKE_PORT"

# Starts the service on a free port; sets SVC_PID and SVC_PORT.
start_service() {
  SVC_PORT=$(free_port)
  mkdir -p "$WORK/svc"
  cat >"$WORK/svc/config.json" <<JSON
{"http": {"host": "127.0.0.1", "port": $SVC_PORT}, "log": {"path": "$WORK/svc/r7-office.log"}}
JSON
  "$BUILD/r7-office" --config "$WORK/svc/config.json" run >"$WORK/svc/stdout.log" 2>&1 &
  SVC_PID=$!
  PIDS+=($SVC_PID)
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$SVC_PORT/api/health-check" && return 0
    sleep 0.1
  done
  echo "the service did not start" >&2
  exit 1
}
stop_service() { kill "$SVC_PID"; wait "$SVC_PID" 2>/dev/null || true; }
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$SVC_PID/status"; }

CONNECT="[{\"name\":\"address\",\"value\":\"$R7_URL\"},{\"name\":\"login\",\"value\":\"bench\"},{\"name\":\"password\",\"value\":\"bench\"}]"
start_service
FILE_ID=$(curl -s -X POST -H 'Content-Type: application/json' \
  --data "{\"connectFields\":$CONNECT,\"queryFields\":[{\"name\":\"search\",\"value\":\"big.csv\"}]}" \
  "http://127.0.0.1:$SVC_PORT/api/v1/dataset-list" |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["rows"][0]["id"])')
request() {
  echo "{\"connect_fields\":$CONNECT,\"query_fields\":[{\"name\":\"id\",\"value\":\"$FILE_ID\"},{\"name\":\"delimiter\",\"value\":\";\"}],\"columns\":null,\"limit\":$1}" \
    >"$WORK/request-$1.json"
}
request 1000
request 0
load() {
  curl -s --fail -o "${2:-/dev/null}" -X POST -H 'Content-Type: application/json' \
    --data @"$WORK/request-$1.json" "http://127.0.0.1:$SVC_PORT/api/v1/load-data"
}

# One checked load: the stream ends with the complete chunk and holds every row.
load 1000 "$WORK/out.ndjson"
tail -c 300 "$WORK/out.ndjson" | grep -q '"complete":true,"error":""}$' || {
  echo "load-data did not end with a complete chunk:" >&2
  tail -c 300 "$WORK/out.ndjson" >&2
  exit 1
}
ROWS=$(grep -o '{"0":' "$WORK/out.ndjson" | wc -l)
rm -f "$WORK/out.ndjson"

echo "input: $FILE ($MB MB, $ROWS data rows); median of $RUNS runs"
T_MEMCHR=$(time_runs "$WORK/memchr_count" "$FILE")
T_DUCKDB=$(PEERS_NODE_DIR="$PEERS" DUCKDB_THREADS=1 time_runs node "$HERE/node_duckdb.js" copy "$FILE" "$WORK/duckdb.json")
rm -f "$WORK/duckdb.json"
T_LOAD=$(time_runs load 1000)
RSS_LOAD=$(peak_rss_kib)
stop_service
start_service
T_LOAD0=$(time_runs load 0)
RSS_LOAD0=$(peak_rss_kib)
stop_service

rate() { awk -v s="$SIZE" -v t="$1" 'BEGIN { printf "%.0f", s / 1e6 / t }'; }
printf '%-44s %8s %8s %10s\n' job seconds "MB/s" "vs DuckDB"
line() { printf '%-44s %8s %8s %9sx\n' "$1" "$2" "$(rate "$2")" "$(awk -v a="$T_DUCKDB" -v b="$2" 'BEGIN { printf "%.2f", a / b }')"; }
line "bound: read + memchr newline count" "$T_MEMCHR"
line "DuckDB 1 thread, CSV to JSON rows" "$T_DUCKDB"
line "service load-data, limit 1000" "$T_LOAD"
line "service load-data, limit 0" "$T_LOAD0"
echo "service rows/s, limit 0: $(awk -v r="$ROWS" -v t="$T_LOAD0" 'BEGIN { printf "%.0f", r / t }')"
echo "service peak RSS: limit 1000 $((RSS_LOAD / 1024)) MiB, limit 0 $((RSS_LOAD0 / 1024)) MiB" \
  "(file size + 64 MiB = $(awk -v s="$SIZE" 'BEGIN { printf "%.0f", s / 1048576 + 64 }') MiB)"
