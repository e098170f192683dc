#!/usr/bin/env bash
# Compares the load-data speed of two builds of the service on the same files
# in one run: big.csv (limit 1000 and limit 0) and big.xlsx (limit 1000),
# each served by the fake document server of build A over loopback. The
# builds take turns, one load each, REPS times; prints the median seconds of
# each build and the ratio B/A (below 1: B is faster), with the load average.
#
# usage: bench/load/compare.sh BUILD_A BUILD_B DATA_DIR
#   BUILD_* hold r7-office and tests/fakes/r7-fake-server; DATA_DIR holds
#   big.csv and big.xlsx from gen_data.py.
set -euo pipefail

A=$(cd "${1:?usage: compare.sh BUILD_A BUILD_B DATA_DIR}" && pwd)
B=$(cd "${2:?}" && pwd)
DATA=$(cd "${3:?}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
REPS=${REPS:-5}
WORK=$(mktemp -d)
BUILD=$A
RUNS=1
# shellcheck source=bench/load/service.sh
source "$HERE/service.sh"
trap 'cleanup; rm -rf "$WORK"' EXIT

start_fake_server "$DATA"
# Both services stay up for the whole run.
mkdir -p "$WORK/a" "$WORK/b"
WORK=$WORK/a BUILD=$A start_service
PORT_A=$SVC_PORT PID_A=$SVC_PID
WORK=$WORK/b BUILD=$B start_service
PORT_B=$SVC_PORT PID_B=$SVC_PID
SVC_PORT=$PORT_A
CSV_ID=$(file_id big.csv)
XLSX_ID=$(file_id big.xlsx)

body() {  # file id, limit
  echo "{\"connect_fields\":$CONNECT,\"query_fields\":[{\"name\":\"id\",\"value\":\"$1\"},{\"name\":\"delimiter\",\"value\":\";\"}],\"columns\":null,\"limit\":$2}"
}
load() {  # port, file id, limit; prints seconds, fails unless the stream completed
  local out="$WORK/out" t0 t1
  t0=$(now)
  curl -s --fail -o "$out" -X POST -H 'Content-Type: application/json' --data "$(body "$2" "$3")" \
    "http://127.0.0.1:$1/api/v1/load-data"
  t1=$(now)
  tail -c 100 "$out" | grep -q '"complete":true,"error":""}$' || { echo "incomplete load" >&2; exit 1; }
  elapsed "$t0" "$t1"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %10s %10s %8s\n' job "A s" "B s" "B/A"
for job in "csv 1000:$CSV_ID:1000" "csv limit 0:$CSV_ID:0" "xlsx 1000:$XLSX_ID:1000"; do
  name=${job%%:*}
  rest=${job#*:}
  id=${rest%%:*}
  limit=${rest#*:}
  : >"$WORK/times-a" && : >"$WORK/times-b"
  for _ in $(seq "$REPS"); do
    { load "$PORT_A" "$id" "$limit"; echo; } >>"$WORK/times-a"
    { load "$PORT_B" "$id" "$limit"; echo; } >>"$WORK/times-b"
  done
  ma=$(grep . "$WORK/times-a" | median)
  mb=$(grep . "$WORK/times-b" | median)
  printf '%-28s %10s %10s %8s\n' "$name" "$ma" "$mb" "$(awk -v a="$ma" -v b="$mb" 'BEGIN { printf "%.3f", b / a }')"
done
echo "peak RSS: A $(awk '/^VmHWM:/ { print int($2 / 1024) }' "/proc/$PID_A/status") MiB," \
  "B $(awk '/^VmHWM:/ { print int($2 / 1024) }' "/proc/$PID_B/status") MiB"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
