#!/usr/bin/env bash
# Document server outage drill, one fake document server per fault:
# - garbage (cut JSON, an HTML page, a 200 KiB header, bad statuses): load-data
#   answers 200 and one error chunk naming the cause, get-columns answers 500
#   and logs the cause, both at once;
# - dying mid-download: rows sent so far, then an error chunk naming the cut;
# - hanging (never answers, or stalls mid-body): the call ends with the
#   request's context (the client gives up after 2 s; the service then
#   drops its connection to the document server) and, with no client
#   limit, by the client's stall limit (2 minutes; DRILL_STALL=0 skips it);
# and the service stays healthy, its fds and threads back where they were.
source "$(dirname "$0")/lib.sh"
ensure_data
start_svc
start_fake
CSV=$(file_id big.csv)
XLSX=$(file_id big.xlsx)
D=',{"name":"delimiter","value":";"}'
kill "$FAKE_PID"
FDS0=$(settled_fds_but_pool) THR0=$(threads)
echo "start: $(snap)"

# The error texts of the stream's chunks in file $1, one a line, and the rows.
chunk_errors() { /usr/bin/python3 -c '
import json, sys
d = json.JSONDecoder(); s = open(sys.argv[1]).read(); i = 0; rows = 0; errs = []
while i < len(s):
    v, i = d.raw_decode(s, i)
    rows += len(v["data"] or [])
    if v["error"]: errs.append(v["error"])
print(rows); print("\n".join(errs))' "$1"; }

# A background call against a hanging server with no client limit: must end
# by the stall limit with a clear error.
STALL_PIDS=()
if [[ ${DRILL_STALL:-1} == 1 ]]; then
  for f in hang-login stall-download=3000000; do
    start_fake "$f"
    ( t0=$(now_ms)
      post load-data "$(body_ld "$CSV" "$D" 5000)" --max-time 200 -o "$WORK/stall-$f.out"
      echo $(($(now_ms) - t0)) >"$WORK/stall-$f.ms" ) &
    STALL_PIDS+=("$!:$f")
  done
fi

echo "garbage answers:"
while read -r fault want; do
  start_fake "$fault"
  t0=$(now_ms)
  code=$(post load-data "$(body_ld "$CSV" "$D" 5000)" --max-time 10 -o "$WORK/o" -w '%{http_code}')
  ms=$(($(now_ms) - t0))
  mapfile -t out < <(chunk_errors "$WORK/o")
  echo "  $fault: load-data $code in ${ms} ms, rows=${out[0]}, error: ${out[1]:-}"
  check "$fault: load-data answers 200, no rows, one error chunk with \"$want\"" \
    test "$code" == 200 -a "${out[0]}" == 0 -a "${#out[@]}" == 2 -a "${out[1]/$want/}" != "${out[1]:-}"
  check "$fault: load-data ends at once (${ms} ms < 5000)" test "$ms" -lt 5000
  code=$(post get-columns "$(body_gc "$XLSX")" --max-time 10 -o /dev/null -w '%{http_code}')
  logged=$(grep 'rest-service ResponseError' "$SVC_LOG" | tail -n 1)
  check "$fault: get-columns answers 500 and logs the cause" test "$code" == 500 -a "${logged/$want/}" != "$logged"
  kill "$FAKE_PID"
done <<'CASES'
broken-json unexpected EOF
html-answers json: syntax error
padding-header=204800 the answer's headers are too large
status-login=502 getToken return status code: 502 Bad Gateway
status-link=404 getFileLink return status code: 404 Not Found
status-download=500 GetFile return status code: 500 Internal Server Error
no-disposition mime: no media type
CASES
check "healthy after garbage" healthy

echo "dying mid-download:"
start_fake cut-download=3000000
post load-data "$(body_ld "$CSV" "$D" 5000)" --max-time 10 -o "$WORK/o"
mapfile -t out < <(chunk_errors "$WORK/o")
echo "  CSV: rows=${out[0]}, error: ${out[1]:-}"
check "CSV cut after 3 MB: rows sent, then one error chunk naming the cut" \
  test "${out[0]}" -gt 0 -a "${#out[@]}" == 2 -a "${out[1]/transfer closed with/}" != "${out[1]:-}"
post load-data "$(body_ld "$XLSX" "" 5000)" --max-time 10 -o "$WORK/o"
mapfile -t out < <(chunk_errors "$WORK/o")
echo "  XLSX: rows=${out[0]}, error: ${out[1]:-}"
check "XLSX cut after 3 MB: one error chunk naming the cut" \
  test "${#out[@]}" == 2 -a "${out[1]/transfer closed with/}" != "${out[1]:-}"
kill "$FAKE_PID"
check "healthy after cut downloads" healthy

# A client that goes away with an orderly close (FIN) looks like one that
# only half-closed and still waits for its answer, so the request goes on
# until the stall limit (checked below); one whose kernel resets the
# connection (RST) ends the request at once.
echo "hanging, the client resets its connection after 2 s:"
for f in hang-login hang-link hang-download stall-download=3000000; do
  start_fake "$f"
  fake_port=${R7_URL##*:}
  for route in load-data get-columns; do
    if [[ $route == load-data ]]; then body_ld "$CSV" "$D" 5000; else body_gc "$XLSX"; fi >"$WORK/body"
    "$DRILLS/client.py" "$PORT" "/api/v1/$route" "$WORK/body" --seconds 2 --rst >/dev/null
    t0=$(now_ms)
    for _ in $(seq 50); do [[ $(conns_to "$fake_port") == 0 ]] && break; sleep 0.1; done
    left=$(conns_to "$fake_port")
    echo "  $f $route: connections to the document server +$(($(now_ms) - t0)) ms after the reset: $left"
    check "$f $route: the service drops the hung call when the client goes" test "$left" == 0
  done
  kill "$FAKE_PID"
done
check "healthy after hangs" healthy

for entry in "${STALL_PIDS[@]}"; do
  pid=${entry%%:*} f=${entry#*:}
  wait "$pid" || true
  ms=$(cat "$WORK/stall-$f.ms")
  mapfile -t out < <(chunk_errors "$WORK/stall-$f.out")
  echo "  stall limit, $f: ended after ${ms} ms, rows=${out[0]}, error: ${out[1]:-}"
  check "$f without a client limit ends by the stall limit (120 s <= ${ms} ms < 135 s) naming it" \
    test "$ms" -ge 119000 -a "$ms" -lt 135000 -a "${out[1]/no data from the server/}" != "${out[1]:-}"
done

sleep 1
echo "end: $(snap)"
FDS1=$(settled_fds_but_pool)
echo "end: idle pooled connections $(tcp_conns), of them in CLOSE-WAIT (servers gone) $(ss -Htanp | grep "pid=$SVC_PID," | grep -c CLOSE-WAIT || true)"
[[ $FDS1 -le $FDS0 ]] || fd_kinds
check "fds other than pooled connections and eventfds back ($FDS0 -> $FDS1)" test "$FDS1" -le "$FDS0"
check_eventfds
check "threads bounded ($THR0 -> $(threads))" test "$(threads)" -le $((THR0 + 32))
check "healthy at the end" healthy
stop_svc
check "exit status 0 after SIGTERM (${STOP_MS} ms)" test "$STOP_RC" -eq 0
echo "docserver: $CHECKS checks passed"
