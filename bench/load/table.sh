#!/usr/bin/env bash
# The data path in one table: the end-to-end loads of the 108 MB,
# 1,000,000-row CSV and of the same rows as a 69 MB XLSX, each next to the
# tool a user would run instead and next to its bound, in the same run, with
# the service's peak RSS and the goal each line is held to.
#
#   CSV   bound: read the file + memchr newline count; peer: DuckDB with one
#         thread writing the rows as JSON. The service: load-data with limit
#         1000 and with limit 0 (every row a chunk of its own), get-columns,
#         and four loads at once.
#   XLSX  bound: `unzip -p` of the sheet and the shared strings, taking turns
#         run by run with the service's load; peer: the
#         exceljs streaming reader writing the rows as JSON chunks. The
#         service: load-data with limit 1000, get-columns.
#
# Every figure is the median of RUNS runs (default 3); peak RSS is the
# service's VmHWM during that job alone (the service restarts between jobs),
# next to its idle RSS. The machine's load average is printed before and
# after: figures from a busy machine are not worth comparing.
#
# usage: bench/load/table.sh BUILD_DIR   (BUILD_DIR holds r7-office and tests/fakes/r7-fake-server)
set -euo pipefail

BUILD=$(cd "${1:?usage: table.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
WORK=$BUILD/load-bench
DATA=$WORK/table-data
PEERS=$WORK/peers
RUNS=${RUNS:-3}
mkdir -p "$WORK" "$DATA"

bash "$ROOT/scripts/install-bench-deps.sh" "$PEERS"
if [ ! -f "$DATA/big.csv" ] || [ ! -f "$DATA/big.xlsx" ]; then
  # About three minutes and 1.3 GB of memory, once.
  /usr/bin/python3 "$HERE/gen_data.py" --out "$DATA"
  rm -f "$DATA/small.csv" "$DATA/small.xlsx"
fi
gcc -O2 -o "$WORK/memchr_count" "$HERE/memchr_count.c"
CSV=$DATA/big.csv
XLSX=$DATA/big.xlsx
CSV_SIZE=$(stat -c %s "$CSV")
XLSX_SIZE=$(stat -c %s "$XLSX")
STRINGS_MIB=$(unzip -l "$XLSX" xl/sharedStrings.xml | awk 'NR == 4 { printf "%.0f", $1 / 1048576 }')
ROWS=$(($(wc -l <"$CSV") - 1))

# shellcheck source=bench/load/service.sh
source "$HERE/service.sh"
trap cleanup EXIT
start_fake_server "$DATA"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$SVC_PID/status"; }
# A fresh service for each job, so that its VmHWM is that job's peak.
fresh_service() {
  if [ -n "${SVC_PID:-}" ]; then stop_service; fi
  start_service
  sleep 0.5
  IDLE_KIB=$(rss_kib)
}
post() { curl -s --fail -o "${3:-/dev/null}" -X POST -H 'Content-Type: application/json' --data @"$2" "http://127.0.0.1:$SVC_PORT/api/v1/$1"; }
query() {  # query FILE_ID [extra query field JSON]
  echo "[{\"name\":\"id\",\"value\":\"$1\"}${2:+,$2}]"
}

fresh_service
CSV_ID=$(file_id big.csv)
XLSX_ID=$(file_id big.xlsx)
CSV_Q=$(query "$CSV_ID" '{"name":"delimiter","value":";"}')
XLSX_Q=$(query "$XLSX_ID")
echo "{\"connect_fields\":$CONNECT,\"query_fields\":$CSV_Q}" >"$WORK/t-csv-columns.json"
echo "{\"connect_fields\":$CONNECT,\"query_fields\":$XLSX_Q}" >"$WORK/t-xlsx-columns.json"
for limit in 1000 0; do
  echo "{\"connect_fields\":$CONNECT,\"query_fields\":$CSV_Q,\"columns\":null,\"limit\":$limit}" >"$WORK/t-csv-$limit.json"
done
post get-columns "$WORK/t-xlsx-columns.json" "$WORK/t-xlsx-columns.out"
XLSX_COLUMNS=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["columns"]))' "$WORK/t-xlsx-columns.out")
echo "{\"connect_fields\":$CONNECT,\"query_fields\":$XLSX_Q,\"columns\":$XLSX_COLUMNS,\"limit\":1000}" >"$WORK/t-xlsx-1000.json"

# Every load is checked once: it ends with the complete chunk and holds every row.
check_load() {
  post load-data "$1" "$WORK/t-out.ndjson"
  tail -c 300 "$WORK/t-out.ndjson" | grep -q '"complete":true,"error":""}$' || {
    echo "load-data of $1 did not end with a complete chunk:" >&2
    tail -c 300 "$WORK/t-out.ndjson" >&2
    exit 1
  }
  local got
  got=$(grep -o '{"0":' "$WORK/t-out.ndjson" | wc -l)
  [ "$got" = "$ROWS" ] || { echo "load-data of $1 gave $got rows, not $ROWS" >&2; exit 1; }
  rm -f "$WORK/t-out.ndjson"
}
check_load "$WORK/t-csv-1000.json"
check_load "$WORK/t-xlsx-1000.json"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# job results: name seconds peak-MiB
declare -A T P A
# run_job NAME CMD...: the median seconds of the service's job, its peak RSS
# above idle, and its RSS two seconds after the job.
run_job() {
  fresh_service
  T[$1]=$(time_runs "${@:2}")
  P[$1]=$(( ($(peak_rss_kib) - IDLE_KIB) / 1024 ))
  sleep 2
  A[$1]=$(( $(rss_kib) / 1024 ))
}
T[memchr]=$(time_runs "$WORK/memchr_count" "$CSV")
T[duckdb]=$(PEERS_NODE_DIR="$PEERS" DUCKDB_THREADS=1 time_runs node "$HERE/node_duckdb.js" copy "$CSV" "$WORK/duckdb.json")
rm -f "$WORK/duckdb.json"
run_job csv1000 post load-data "$WORK/t-csv-1000.json"
run_job csv0 post load-data "$WORK/t-csv-0.json"
run_job csvcols post get-columns "$WORK/t-csv-columns.json"
four() {
  local pids=()
  for _ in 1 2 3 4; do post load-data "$WORK/t-csv-1000.json" & pids+=($!); done
  wait "${pids[@]}"
}
run_job csv4 four
T[exceljs]=$(PEERS_NODE_DIR="$PEERS" time_runs node "$HERE/node_exceljs.js" "$XLSX" /dev/null)
# The XLSX load and its bound take turns, run by run: the speed of a shared
# virtual machine drifts by tens of percent within minutes, and taking turns
# lays the drift on both alike.
xlsx_against_unzip() {
  fresh_service
  local u=() s=() t0 t1
  for _ in $(seq "$RUNS"); do
    t0=$(now)
    unzip -p "$XLSX" xl/worksheets/sheet1.xml xl/sharedStrings.xml >/dev/null
    t1=$(now)
    u+=("$(elapsed "$t0" "$t1")")
    t0=$(now)
    post load-data "$WORK/t-xlsx-1000.json" >/dev/null
    t1=$(now)
    s+=("$(elapsed "$t0" "$t1")")
  done
  T[unzip]=$(printf '%s\n' "${u[@]}" | median)
  T[xlsx1000]=$(printf '%s\n' "${s[@]}" | median)
  echo "XLSX runs: unzip -p ${u[*]}; load-data ${s[*]}"
  P[xlsx1000]=$(( ($(peak_rss_kib) - IDLE_KIB) / 1024 ))
  sleep 2
  A[xlsx1000]=$(( $(rss_kib) / 1024 ))
}
xlsx_against_unzip
run_job xlsxcols post get-columns "$WORK/t-xlsx-columns.json"
IDLE_MIB=$((IDLE_KIB / 1024))
stop_service
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mbs() { awk -v s="$1" -v t="$2" 'BEGIN { printf "%.0f", s / 1e6 / t }'; }
ok() { awk -v v="$1" -v g="$2" -v d="$3" 'BEGIN { print ((d == ">=" ? v >= g : v <= g) ? "yes" : "NO") }'; }
XLSX_BOUND_MIB=$(awk -v s="$XLSX_SIZE" -v t="$STRINGS_MIB" 'BEGIN { printf "%.0f", s / 1048576 + t + 64 }')

echo
echo "CSV $(awk -v s="$CSV_SIZE" 'BEGIN { printf "%.1f", s / 1e6 }') MB, XLSX $(awk -v s="$XLSX_SIZE" 'BEGIN { printf "%.1f", s / 1e6 }') MB" \
  "(shared strings $STRINGS_MIB MiB), $ROWS rows x 10 columns; median of $RUNS runs; peak RSS above idle"
printf '%-46s %8s %10s %-24s %-26s %4s\n' job seconds "+peak MiB" figure goal met
row() { printf '%-46s %8s %10s %-24s %-26s %4s\n' "$@"; }
row "CSV bound: read + memchr newlines" "${T[memchr]}" - "$(mbs "$CSV_SIZE" "${T[memchr]}") MB/s" - -
row "CSV peer: DuckDB, 1 thread, to JSON rows" "${T[duckdb]}" - "$(mbs "$CSV_SIZE" "${T[duckdb]}") MB/s" - -
V=$(ratio "${T[duckdb]}" "${T[csv1000]}")
row "CSV load-data, limit 1000" "${T[csv1000]}" "${P[csv1000]}" "${V}x DuckDB" ">= 3x DuckDB" "$(ok "$V" 3 '>=')"
V=$(mbs "$CSV_SIZE" "${T[csv1000]}")
row "  input through the service" "" "" "$V MB/s" ">= 135 MB/s" "$(ok "$V" 135 '>=')"
row "  peak RSS above idle" "" "" "${P[csv1000]} MiB" "<= 64 MiB" "$(ok "${P[csv1000]}" 64 '<=')"
V=$(awk -v r="$ROWS" -v t="${T[csv0]}" 'BEGIN { printf "%.0f", r / t }')
row "CSV load-data, limit 0 (a chunk per row)" "${T[csv0]}" "${P[csv0]}" "$V rows/s" ">= 500000 rows/s" "$(ok "$V" 500000 '>=')"
row "CSV get-columns" "${T[csvcols]}" "${P[csvcols]}" "reads what typing needs" - -
row "CSV four load-data at once" "${T[csv4]}" "${P[csv4]}" "${P[csv4]} MiB above idle" "<= 64 MiB" "$(ok "${P[csv4]}" 64 '<=')"
row "XLSX bound: unzip -p sheet + shared strings" "${T[unzip]}" - - - -
row "XLSX peer: exceljs streaming, to JSON rows" "${T[exceljs]}" - - - -
V=$(ratio "${T[exceljs]}" "${T[xlsx1000]}")
row "XLSX load-data, limit 1000" "${T[xlsx1000]}" "${P[xlsx1000]}" "${V}x exceljs" ">= 15x exceljs" "$(ok "$V" 15 '>=')"
V=$(ratio "${T[xlsx1000]}" "${T[unzip]}")
row "  time against unzip -p" "" "" "${V}x unzip -p" "<= 1.0x unzip -p" "$(ok "$V" 1.0 '<=')"
V=$(( P[xlsx1000] + IDLE_KIB / 1024 ))
row "  peak RSS" "" "" "$V MiB" "<= $XLSX_BOUND_MIB MiB (file+ss+64)" "$(ok "$V" "$XLSX_BOUND_MIB" '<=')"
row "XLSX get-columns" "${T[xlsxcols]}" "${P[xlsxcols]}" "reads what typing needs" - -
row "RSS 2 s after the four CSV loads" "" "" "${A[csv4]} MiB" "idle $IDLE_MIB MiB" -
row "RSS 2 s after the XLSX loads" "" "" "${A[xlsx1000]} MiB" "idle $IDLE_MIB MiB" -
