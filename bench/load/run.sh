#!/usr/bin/env bash
# End-to-end load benchmark. The service streams load-data of big.csv (about
# 108 MB, 1,000,000 rows x 10 columns) from the fake document server over
# loopback to a client (curl) that reads and discards the stream. In the same
# run, the peers do the same job on the same file:
#   - the bound: read the file into memory and count its newlines (memchr);
#   - DuckDB with one thread: CSV to JSON rows (its own NDJSON writer).
# Reports the median of RUNS runs each, input MB/s, the service's peak RSS,
# and rows/s and context switches per row of a load with limit 0 (one row per
# chunk).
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

# shellcheck source=bench/load/service.sh
source "$HERE/service.sh"
trap cleanup EXIT
start_fake_server "$DATA"
start_service
FILE_ID=$(file_id big.csv)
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
# Context switches of all the service's threads, voluntary + involuntary.
ctx_switches() { cat "/proc/$SVC_PID/task/"*/status | awk '/ctxt_switches:/ { n += $2 } END { print n }'; }
CS0=$(ctx_switches)
T_LOAD0=$(time_runs load 0)
CS_LOAD0=$(($(ctx_switches) - CS0))
RSS_LOAD0=$(peak_rss_kib)
stop_service

rate() { awk -v s="$SIZE" -v t="$1" 'BEGIN { printf "%.0f", s / 1e6 / t }'; }
printf '%-44s %8s %8s %10s\n' job seconds "MB/s" "vs DuckDB"
line() { printf '%-44s %8s %8s %9sx\n' "$1" "$2" "$(rate "$2")" "$(awk -v a="$T_DUCKDB" -v b="$2" 'BEGIN { printf "%.2f", a / b }')"; }
line "bound: read + memchr newline count" "$T_MEMCHR"
line "DuckDB 1 thread, CSV to JSON rows" "$T_DUCKDB"
line "service load-data, limit 1000" "$T_LOAD"
line "service load-data, limit 0" "$T_LOAD0"
echo "service rows/s, limit 0: $(awk -v r="$ROWS" -v t="$T_LOAD0" 'BEGIN { printf "%.0f", r / t }')," \
  "context switches per row: $(awk -v c="$CS_LOAD0" -v r="$ROWS" -v n="$RUNS" 'BEGIN { printf "%.4f", c / (r * n) }')"
echo "service peak RSS: limit 1000 $((RSS_LOAD / 1024)) MiB, limit 0 $((RSS_LOAD0 / 1024)) MiB" \
  "(file size + 64 MiB = $(awk -v s="$SIZE" 'BEGIN { printf "%.0f", s / 1048576 + 64 }') MiB)"
