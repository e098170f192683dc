#!/usr/bin/env bash
# End-to-end XLSX load benchmark. The service streams load-data of big.xlsx
# (about 69 MB, 1,000,000 rows x 10 columns) from the fake document server
# over loopback to a client (curl) that reads and discards the stream. In the
# same run, the peers do the same job on the same file:
#   - the bound: `unzip -p` inflating the sheet and the shared strings;
#   - the exceljs streaming reader: XLSX to JSON rows in 1000-row chunks.
# Reports the median of RUNS runs each, rows/s, the service's peak RSS, and
# how long get-columns takes (it reads only until every column is typed).
# While the service answers load-data with 501 (no load stream yet), the
# load is measured without the network instead: xlsx-load runs the same
# reader and encodes its chunks as the handler would, and the table says so.
#
# usage: bench/load/run_xlsx.sh BUILD_DIR   (BUILD_DIR holds r7-office, tests/fakes/r7-fake-server
#                                             and bench/xlsx-load)
set -euo pipefail

BUILD=$(cd "${1:?usage: run_xlsx.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
WORK=$BUILD/load-bench
DATA=$WORK/xlsx-data
PEERS=$WORK/peers
RUNS=${RUNS:-3}
mkdir -p "$WORK" "$DATA"

bash "$ROOT/scripts/install-bench-deps.sh" "$PEERS"
if [ ! -f "$DATA/big.xlsx" ]; then
  # About three minutes and 1.3 GB of memory; the CSV files come along.
  /usr/bin/python3 "$HERE/gen_data.py" --out "$DATA"
  rm -f "$DATA"/*.csv "$DATA/small.xlsx"
fi
FILE="$DATA/big.xlsx"
SIZE=$(stat -c %s "$FILE")
MB=$(awk -v s="$SIZE" 'BEGIN { printf "%.1f", s / 1e6 }')
STRINGS_MB=$(unzip -l "$FILE" xl/sharedStrings.xml | awk 'NR == 4 { printf "%.0f", $1 / 1048576 }')

# shellcheck source=bench/load/service.sh
source "$HERE/service.sh"
trap cleanup EXIT
start_fake_server "$DATA"
start_service
FILE_ID=$(file_id big.xlsx)
request() {
  echo "{\"connect_fields\":$CONNECT,\"query_fields\":[{\"name\":\"id\",\"value\":\"$FILE_ID\"}],\"columns\":$2,\"limit\":$1}" \
    >"$WORK/xlsx-request-$1.json"
}
# The columns as get-columns types them, as the platform would send them back.
COLUMNS=$(curl -s --fail -X POST -H 'Content-Type: application/json' \
  --data "{\"connect_fields\":$CONNECT,\"query_fields\":[{\"name\":\"id\",\"value\":\"$FILE_ID\"}]}" \
  "http://127.0.0.1:$SVC_PORT/api/v1/get-columns" |
  /usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["columns"]))')
request 1000 "$COLUMNS"
load() {
  curl -s --fail -o /dev/null -X POST -H 'Content-Type: application/json' \
    --data @"$WORK/xlsx-request-$1.json" "http://127.0.0.1:$SVC_PORT/api/v1/load-data"
}
get_columns() {
  curl -s --fail -o /dev/null -X POST -H 'Content-Type: application/json' \
    --data "{\"connect_fields\":$CONNECT,\"query_fields\":[{\"name\":\"id\",\"value\":\"$FILE_ID\"}]}" \
    "http://127.0.0.1:$SVC_PORT/api/v1/get-columns"
}

STATUS=$(curl -s -o "$WORK/xlsx-out.ndjson" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data @"$WORK/xlsx-request-1000.json" "http://127.0.0.1:$SVC_PORT/api/v1/load-data")
if [ "$STATUS" = 200 ]; then
  # One checked load: the stream ends with the complete chunk and holds every row.
  tail -c 300 "$WORK/xlsx-out.ndjson" | grep -q '"complete":true,"error":""}$' || {
    echo "load-data did not end with a complete chunk:" >&2
    tail -c 300 "$WORK/xlsx-out.ndjson" >&2
    exit 1
  }
  ROWS=$(grep -o '{"0":' "$WORK/xlsx-out.ndjson" | wc -l)
  LOAD_JOB="service load-data, limit 1000"
else
  echo "load-data answered $STATUS: the load is measured without the network (bench/xlsx-load)"
  ROWS=$("$BUILD/bench/xlsx-load" "$FILE" 1000 | sed -n 's/.*rows=\([0-9]*\).*/\1/p')
  LOAD_JOB="reader + JSON chunks, no network (xlsx-load)"
fi
rm -f "$WORK/xlsx-out.ndjson"

echo "input: $FILE ($MB MB, $ROWS data rows, shared strings $STRINGS_MB MiB inflated); median of $RUNS runs"
T_UNZIP=$(time_runs unzip -p "$FILE" xl/worksheets/sheet1.xml xl/sharedStrings.xml)
T_EXCELJS=$(PEERS_NODE_DIR="$PEERS" time_runs node "$HERE/node_exceljs.js" "$FILE" /dev/null)
T_COLUMNS=$(time_runs get_columns)
if [ "$STATUS" = 200 ]; then
  T_LOAD=$(time_runs load 1000)
  RSS_LOAD=$(peak_rss_kib)
else
  for _ in $(seq "$RUNS"); do "$BUILD/bench/xlsx-load" "$FILE" 1000; done >"$WORK/xlsx-load.txt"
  T_LOAD=$(sed -n 's/.*load_s=\([0-9.]*\).*/\1/p' "$WORK/xlsx-load.txt" | median)
  RSS_LOAD=$(( $(sed -n 's/.*peak_rss_mib=\([0-9]*\).*/\1/p' "$WORK/xlsx-load.txt" | sort -n | tail -1) * 1024 ))
fi
stop_service

rows_per_s() { awk -v r="$ROWS" -v t="$1" 'BEGIN { printf "%.0f", r / t }'; }
printf '%-48s %8s %10s %10s %10s\n' job seconds "rows/s" "vs exceljs" "vs bound"
line() {
  printf '%-48s %8s %10s %9sx %9sx\n' "$1" "$2" "$(rows_per_s "$2")" \
    "$(awk -v a="$T_EXCELJS" -v b="$2" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="$T_UNZIP" -v b="$2" 'BEGIN { printf "%.2f", b / a }')"
}
line "bound: unzip -p sheet + shared strings" "$T_UNZIP"
line "exceljs streaming reader, XLSX to JSON rows" "$T_EXCELJS"
line "$LOAD_JOB" "$T_LOAD"
echo "service get-columns: $T_COLUMNS s"
echo "peak RSS of the load: $((RSS_LOAD / 1024)) MiB" \
  "(file + shared strings + 64 MiB = $(awk -v s="$SIZE" -v t="$STRINGS_MB" 'BEGIN { printf "%.0f", s / 1048576 + t + 64 }') MiB)"
