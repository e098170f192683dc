#!/usr/bin/env bash
# Clients going away mid-stream: load-data of a 20 MB CSV (200,000 rows) and
# a 3.5 MB XLSX (50,000 rows), four clients at a time, each closing after a
# random number of answer bytes (0 to 4 MB), half with an orderly close (FIN)
# and half with a reset (RST). Two rounds of DRILL_DISCONNECTS clients (the
# first warms up). Checks: every load ends (no download left running), the
# service stays healthy, fds (less the pool's idle connections) and threads
# are not grown by the second round, RSS after it within 10% + 16 MiB of
# RSS after the first, and no error lines but the expected "client gone".
source "$(dirname "$0")/lib.sh"
ensure_data
start_fake
start_svc
FAKE_PORT=${R7_URL##*:}
CSV=$(file_id big.csv)
XLSX=$(file_id big.xlsx)
body_ld "$CSV" ',{"name":"delimiter","value":";"}' 500 >"$WORK/csv.body"
body_ld "$XLSX" "" 500 >"$WORK/xlsx.body"
N=${DRILL_DISCONNECTS:-40}
echo "start: $(snap)"

round() {
  local i pids=() read_total=0
  for i in $(seq "$N"); do
    local file=csv close=""
    ((RANDOM % 2)) && file=xlsx
    ((RANDOM % 2)) && close=--rst
    "$DRILLS/client.py" "$PORT" /api/v1/load-data "$WORK/$file.body" \
      --bytes $((RANDOM * 128)) --seconds 20 $close >"$WORK/client-$i.out" &
    pids+=("$!")
    if ((${#pids[@]} == 4)); then
      wait "${pids[@]}"
      pids=()
    fi
  done
  if ((${#pids[@]} > 0)); then wait "${pids[@]}"; fi
  for i in $(seq "$N"); do read_total=$((read_total + $(cat "$WORK/client-$i.out"))); done
  # Every load ends: no connection to the document server moving bytes
  # (three quiet samples in a row), at most 10 s.
  local t0 quiet=0
  t0=$(now_ms)
  for _ in $(seq 100); do
    if [[ $(ss -Htn "( dport = :$FAKE_PORT )" | awk '$2 > 0 || $3 > 0' | wc -l) == 0 ]]; then
      quiet=$((quiet + 1))
      ((quiet == 3)) && break
    else
      quiet=0
    fi
    sleep 0.1
  done
  SETTLE_MS=$(($(now_ms) - t0))
  sleep 1
  echo "$1: $N clients read $((read_total / 1024)) KiB in all; loads settled in $SETTLE_MS ms; $(snap) pooled=$(tcp_conns)"
}
THR_BASE=$(threads)
round "round 1 (warm-up)"
RSS1=$(rss_kib) FDS1=$(settled_fds_but_pool) THR1=$(threads)
round "round 2"
RSS2=$(rss_kib) FDS2=$(settled_fds_but_pool) THR2=$(threads)
check "healthy after clients went away" healthy
[[ $FDS2 -le $FDS1 ]] || fd_kinds
check "fds (less pooled connections and eventfds) not grown ($FDS1 -> $FDS2)" test "$FDS2" -le "$FDS1"
check_eventfds
check "threads not grown ($THR1 -> $THR2, slack 4 for workers made on demand)" test "$THR2" -le $((THR1 + 4))
check "loads ended within 10 s of the last client ($SETTLE_MS ms)" test "$SETTLE_MS" -lt 10000
check "RSS back: $RSS2 <= $RSS1 * 1.1 + 16384 KiB" test "$RSS2" -le $((RSS1 * 11 / 10 + 16384))
gone=$(gone_lines)
other=$(other_error_lines)
echo "  error lines: $gone of clients gone (client gone, context canceled, writeChunk failed), $other other"
check "no error lines but client gone" test "$other" -eq 0
stop_svc
check "exit 0 after SIGTERM (${STOP_MS} ms)" test "$STOP_RC" -eq 0
echo "disconnect: $CHECKS checks passed"
