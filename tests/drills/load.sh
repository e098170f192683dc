#!/usr/bin/env bash
# Load drill: wrk against /api/v1/info, then a mixed load of get-columns and
# load-data (CSV and XLSX) against the fake document server, twice (the first
# run warms up). Checks: no non-2xx answer, no socket error, no error line in
# the service log, at least 10,000 mixed requests, RSS after the second run
# within 10% + 8 MiB of the RSS after the first, threads and fds not grown
# by the second run, connections to the document server within the pool's
# bound of 100 idle per host.
source "$(dirname "$0")/lib.sh"
ensure_data
start_fake
start_svc
DUR=${DRILL_LOAD_SECONDS:-20}
echo "before: $(snap)"
T0=$(snap)

# wrk_run NAME ARGS...: runs wrk, prints its figures, sets REQS, RPS, BAD.
wrk_run() {
  local name=$1 out
  shift
  out=$(wrk "$@")
  REQS=$(awk '/requests in/ { print $1 }' <<<"$out")
  RPS=$(awk '/Requests\/sec/ { print $2 }' <<<"$out")
  BAD=$(awk -F': *' '/Non-2xx/ { print $2 }' <<<"$out")
  BAD=${BAD:-0}
  local sock
  sock=$(grep -c 'Socket errors' <<<"$out" || true)
  echo "$name: requests=$REQS req/s=$RPS non-2xx=$BAD $(grep -E 'Latency' <<<"$out" | awk '{ print "latency avg=" $2 " max=" $4 }')"
  check "$name: no non-2xx answers" test "$BAD" -eq 0
  check "$name: no socket errors" test "$sock" -eq 0
}

wrk_run info -t2 -c32 -d"${DUR}s" "$SVC/api/v1/info"
check "info: at least 10,000 requests" test "$REQS" -ge 10000
echo "after info: $(snap)"

CSV=$(file_id tiny.csv)
XLSX=$(file_id tiny.xlsx)
D=',{"name":"delimiter","value":";"}'
mixed() {
  wrk_run "$1" -t2 -c16 -d"${DUR}s" -s "$DRILLS/mixed.lua" "$SVC" -- \
    /api/v1/get-columns "$(body_gc "$CSV" "$D")" /api/v1/load-data "$(body_ld "$CSV" "$D" 20)" \
    /api/v1/get-columns "$(body_gc "$XLSX")" /api/v1/load-data "$(body_ld "$XLSX" "" 3)"
}
FAKE_PORT=${R7_URL##*:}
mixed "mixed (warm-up)"
TOTAL=$REQS
wait_idle() { # lets the last requests finish their logging
  local i
  for i in $(seq 20); do
    local a b
    a=$(wc -l <"$SVC_LOG")
    sleep 0.1
    b=$(wc -l <"$SVC_LOG")
    [[ $a == "$b" ]] && return 0
  done
}
wait_idle
RSS1=$(rss_kib) FDS1=$(fds) THR1=$(threads) CONN1=$(conns_to "$FAKE_PORT")
echo "after warm-up: $(snap) conns-to-docserver=$CONN1"
mixed "mixed"
TOTAL=$((TOTAL + REQS))
wait_idle
RSS2=$(rss_kib) FDS2=$(fds) THR2=$(threads) CONN2=$(conns_to "$FAKE_PORT")
echo "after mixed: $(snap) conns-to-docserver=$CONN2"
check "mixed: at least 10,000 requests in all ($TOTAL)" test "$TOTAL" -ge 10000
check "RSS flat after warm-up: $RSS2 <= $RSS1 * 1.1 + 8192 KiB" test "$RSS2" -le $((RSS1 * 11 / 10 + 8192))
# Workers are made on demand up to a bound, so one more under a busier
# moment is no leak; a leak grows with every run.
check "threads not grown by the second run ($THR1 -> $THR2, slack 4)" test "$THR2" -le $((THR1 + 4))
# Each pooled connection holds three fds (its socket and its libcurl handle's
# wake-up socket pair), and a busier moment may leave one more in the pool.
check "fds not grown by the second run beyond the pool ($FDS1 -> $FDS2, pool $CONN1 -> $CONN2)" \
  test $((FDS2 - 3 * CONN2)) -le $((FDS1 - 3 * CONN1 + 2))
check "connections to the document server within the pool bound ($CONN2 <= 100)" test "$CONN2" -le 100
# wrk ends each run by closing its connections, load-data streams among them.
GONE=$(gone_lines)
ERRS=$(other_error_lines)
check "no error lines in the service log ($ERRS) but those of streams wrk cut at its end ($GONE <= 2 x 16)" \
  test "$ERRS" -eq 0 -a "$GONE" -le 32
check "healthy after the load" healthy
stop_svc
echo "before: $T0; stop: ${STOP_MS} ms exit=$STOP_RC"
check "exit status 0 after SIGTERM" test "$STOP_RC" -eq 0
echo "load: $CHECKS checks passed"
