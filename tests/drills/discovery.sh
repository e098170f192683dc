#!/usr/bin/env bash
# Discovery outage drill, with a private broker (registration dials it):
# 1. discovery down at start: the service serves at once and retries the
#    registration with growing waits (at most 15 s); once discovery comes up
#    it registers within one wait and ships its log lines;
# 2. discovery going away after registration: the service keeps serving; the
#    heartbeat 30 s after registration fails with a warning; discovery back
#    (with no memory of the module): the next heartbeat gets 404 and the
#    service registers again;
# 3. SIGTERM with discovery gone: the withdrawal fails at once, shutdown in
#    bounded time (< 12 s), exit 0; and SIGTERM while still retrying the
#    first registration: the same.
source "$(dirname "$0")/lib.sh"
start_broker
DPORT=$(free_port)
DISCOVERY_URL=http://127.0.0.1:$DPORT
t_start=$(now_ms)
start_svc
check "serves with discovery down" healthy
wait_line "$SVC_LOG" 10 'Retrying in' || true
sleep 4
retries=$(grep -c 'discovery_client client Register Post failed' "$SVC_LOG" || true)
waits=$(grep -o 'Retrying in [^\\"]*' "$SVC_LOG" | awk '{ print $3 }' | paste -sd' ')
echo "  down at start: $retries failed attempts in $((($(now_ms) - t_start) / 1000)) s, waits: $waits"
check "registration retried with back-off while discovery is down" test "$retries" -ge 2
start_discovery "$DPORT"
t_up=$(now_ms)
check "registers within the 15 s back-off ceiling once discovery is up" \
  wait_line "$SVC_LOG" 20 'plugin-service registry success'
echo "  registered $(($(now_ms) - t_up)) ms after discovery came up"
check "the registration came to discovery" grep -q '^register POST' "$DISC_OUT"
t_reg=$(now_ms)
kill "$DISC_PID"
wait "$DISC_PID" 2>/dev/null || true
check "serves with discovery gone" healthy
check "the heartbeat 30 s after registration fails with a warning" \
  wait_line "$SVC_LOG" 40 'heartbeat failed'
echo "  heartbeat failure logged $(($(now_ms) - t_reg)) ms after registration"
start_discovery "$DPORT"
check "discovery back: the next heartbeat gets 404 and the service registers again" \
  wait_count "$DISC_OUT" 40 '^register POST' 2
echo "  registered again $(($(now_ms) - t_reg)) ms after the first registration"
check "serves after discovery came back" healthy
kill "$DISC_PID"
wait "$DISC_PID" 2>/dev/null || true
stop_svc
echo "  SIGTERM with discovery gone: exit $STOP_RC in $STOP_MS ms"
check "SIGTERM with discovery gone: exit 0 within 12 s" test "$STOP_RC" -eq 0 -a "$STOP_MS" -lt 12000
check "the withdrawal was tried" grep -q 'discovery_service service Deregister Deregister failed' "$SVC_LOG"

# Never registered: SIGTERM while the registration is still retrying.
rm -f "$SVC_LOG"
DISCOVERY_URL=http://127.0.0.1:$(free_port)
start_svc
sleep 3
stop_svc
echo "  SIGTERM before any registration: exit $STOP_RC in $STOP_MS ms"
check "SIGTERM before any registration: exit 0 within 12 s" test "$STOP_RC" -eq 0 -a "$STOP_MS" -lt 12000
echo "discovery: $CHECKS checks passed"
