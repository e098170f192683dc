#!/usr/bin/env bash
# SIGTERM under load: wrk's mixed load of get-columns and load-data, eight
# slow streams of a 200,000-row CSV, and four loads waiting on a document
# server that never answers the download; then SIGTERM. Checks: the service
# exits 0 well within the Part's limits (hooks of 10 s each, 30 s in all:
# the drill wants < 12 s), both hooks finish rather than time out, every
# client's answer ends (no stream left hanging), no wrk request times out.
source "$(dirname "$0")/lib.sh"
ensure_data
start_fake
GOOD_CONNECT=$CONNECT
start_svc
CSV=$(file_id big.csv)
TINY=$(file_id tiny.csv)
D=',{"name":"delimiter","value":";"}'
body_ld "$CSV" "$D" 200 >"$WORK/big.body"
start_fake hang-download
body_ld "$CSV" "$D" 200 >"$WORK/hung.body"
CONNECT=$GOOD_CONNECT
wrk -t2 -c8 -d20s -s "$DRILLS/mixed.lua" "$SVC" -- \
  /api/v1/get-columns "$(body_gc "$TINY" "$D")" /api/v1/load-data "$(body_ld "$TINY" "$D" 20)" \
  >"$WORK/wrk.out" &
WRK_PID=$!
CLIENTS=()
for i in $(seq 8); do
  # Reads slowly: a client that takes what comes within 25 s.
  "$DRILLS/client.py" "$PORT" /api/v1/load-data "$WORK/big.body" --seconds 25 >"$WORK/big-$i.out" &
  CLIENTS+=("$!")
done
for i in $(seq 4); do
  "$DRILLS/client.py" "$PORT" /api/v1/load-data "$WORK/hung.body" --seconds 25 >"$WORK/hung-$i.out" &
  CLIENTS+=("$!")
done
sleep 3
echo "under load: $(snap)"
t0=$(now_ms)
stop_svc
echo "  SIGTERM: exit $STOP_RC after $STOP_MS ms"
check "exit 0 after SIGTERM under load" test "$STOP_RC" -eq 0
check "ended within 12 s ($STOP_MS ms)" test "$STOP_MS" -lt 12000
for hook in serviceRegistry httpServer; do
  line=$(grep -o "registered hook [^=]*component: .\"$hook" "$SVC_LOG" | tail -n 1 || true)
  echo "  ${line:-no line for $hook}"
  check "hook $hook finished" grep -q "registered hook finished termination.*component: .\"$hook" "$SVC_LOG"
done
for pid in "${CLIENTS[@]}"; do wait "$pid" || true; done
ended_ms=$(($(now_ms) - t0))
check "every client's answer ended with the service ($ended_ms ms after SIGTERM)" test "$ended_ms" -lt 15000
kill -INT "$WRK_PID" 2>/dev/null || true
wait "$WRK_PID" || true
BAD=$(awk -F': *' '/Non-2xx/ { print $2 }' "$WORK/wrk.out")
TIMEOUTS=$(awk '/Socket errors/ { print $NF }' "$WORK/wrk.out")
# Requests in flight at the signal fail with their cancelled context (500),
# and those sent after it meet closed connections: counted, not checked.
echo "  wrk: $(awk '/requests in/ { print $1 " requests" } /Socket errors/' "$WORK/wrk.out" | paste -sd' ') non-2xx=${BAD:-0}"
check "wrk saw no request time out" test "${TIMEOUTS:-0}" -eq 0
echo "sigterm: $CHECKS checks passed"
