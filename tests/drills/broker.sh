#!/usr/bin/env bash
# Broker outage drill: the service registered (fake discovery) and shipping
# its log lines to a private broker while wrk drives it at full rate; the
# broker is killed (SIGKILL) and restarted on the same port. A consumer
# bound to "logstash" records what arrives. Checks: every line of the file
# logged once shipping was on is shipped, nothing shipped that is not in the
# file, and none twice but lines in flight at the kill. The publisher has
# the broker confirm each line and sends again, after the restart, what it
# had not confirmed when it died: a line the broker had taken but whose
# confirmation died with it arrives twice; the drill counts those. What may
# go unshipped: a line whose log call's context ended while it waited for
# the broker (reported on standard error as "Failed to fire hook"). Lines
# logged after SIGTERM are counted apart ("at exit"): a publication still
# queued to the connection when the process ends is not sent. The service
# keeps serving after the broker is back and exits 0 on SIGTERM.
#
# The consumer's queue is durable and, with the "logstash" exchange and the
# binding, also in definitions the broker loads at boot: after the restart
# the binding is there before the service can publish again, so a line lost
# then is the service's, not the consumer's late binding. It is a quorum
# queue, which the broker writes to disk before it confirms a message: the
# lines are not persistent, and in a classic queue the lines the broker had
# confirmed and not yet delivered when it was killed would die with it (a
# consumer slowed by a busy machine lost 3,571 that way), which says nothing
# of the service.
source "$(dirname "$0")/lib.sh"
start_broker
cat >"$BROKER_DIR/definitions.json" <<'JSON'
{"exchanges": [{"name": "logstash", "vhost": "/", "type": "topic", "durable": false, "auto_delete": false,
                "internal": false, "arguments": {}}],
 "queues": [{"name": "r7-drill-logs", "vhost": "/", "durable": true, "auto_delete": false,
             "arguments": {"x-queue-type": "quorum"}}],
 "bindings": [{"source": "logstash", "vhost": "/", "destination": "r7-drill-logs", "destination_type": "queue",
               "routing_key": "#", "arguments": {}}]}
JSON
echo "load_definitions = $BROKER_DIR/definitions.json" >>"$BROKER_DIR/rabbitmq.conf"
R7_RABBIT_PASSWORD=$BROKER_PASSWORD "$BUILD/tests/r7-log-consumer" --port "$BROKER_PORT" \
  --user "$BROKER_USER" --out "$WORK/shipped" --bound "$WORK/bound" --queue r7-drill-logs --queue-type quorum &
CONSUMER_PID=$!
PIDS+=("$CONSUMER_PID")
wait_count "$WORK/bound" 20 bound 1 || fail "the consumer did not bind"
start_discovery
start_svc
wait_shipping 20 || { tail -n 5 "$SVC_LOG" "$WORK/service.err" "$DISC_OUT" >&2; fail "the service did not start shipping"; }
echo "registered and shipping: $(snap)"

wrk -t2 -c8 -d"${DRILL_BROKER_SECONDS:-30}s" --timeout 60s "$SVC/api/v1/info" >"$WORK/wrk.out" &
WRK_PID=$!
sleep 5
KILL_MS=$(now_ms)
broker kill
sleep 2
check "serves while the broker is down (health check)" \
  test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "$SVC/api/health-check")" == 200
broker restart
RESTARTED_MS=$(now_ms)
echo "  broker killed, back after $((RESTARTED_MS - KILL_MS)) ms"
check "the consumer bound again after the restart" wait_count "$WORK/bound" 20 bound 2
wait "$WRK_PID" || true
echo "  wrk: $(awk '/requests in/ { print $1 " requests" } /Requests\/sec/ { print $2 " req/s" } /Non-2xx|Socket errors/' "$WORK/wrk.out" | paste -sd' ')"
# Until the consumer has everything: a record that waited through the
# outage retries after its back-off wait, up to 16 s once the outage has
# lasted a while, so wait that long after the restart, then for no growth
# for 2 s (at most 60 s).
while (($(now_ms) < RESTARTED_MS + 17000)); do sleep 0.5; done
for _ in $(seq 60); do
  a=$(wc -c <"$WORK/shipped")
  sleep 2
  [[ $a == $(wc -c <"$WORK/shipped") ]] && break
done
check "healthy with the broker back" healthy
STOP_T0=$(now_ms)
stop_svc
check "exit 0 after SIGTERM (${STOP_MS} ms)" test "$STOP_RC" -eq 0
sleep 1
kill "$CONSUMER_PID"
wait "$CONSUMER_PID" || true
FIRE_FAILED=$(grep -c 'Failed to fire hook' "$WORK/service.err" || true)
read -r _ LOGGED SHIPPED TWICE FOREIGN MISSING OLD INFLIGHT OUTAGE AFTER ATEXIT INFLIGHT_TWICE < <(
  "$DRILLS/compare_shipped.py" "$SVC_LOG" "$WORK/shipped" "$KILL_MS" "$RESTARTED_MS" "$STOP_T0" | tee /dev/stderr | grep '^RESULT')
echo "  hook failures reported: $FIRE_FAILED"
grep 'Failed to fire hook' "$WORK/service.err" | sed 's/Datetime=.*//' | cut -c1-400 | sort | uniq -c | head -5 || true
check "lines shipped: $SHIPPED of $LOGGED" test "$SHIPPED" -gt 0
check "no line shipped twice but lines in flight at the kill ($TWICE)" test "$TWICE" -eq 0
check "no shipped line that is not in the file" test "$FOREIGN" -eq 0
check "no line logged during the outage or after the restart lost ($OUTAGE, $AFTER; hook failures $FIRE_FAILED)" \
  test $((OUTAGE + AFTER)) -le "$FIRE_FAILED"
check "no line lost that was logged before the kill ($OLD, $INFLIGHT; hook failures $FIRE_FAILED)" \
  test $((OLD + INFLIGHT + OUTAGE + AFTER)) -le "$FIRE_FAILED"
echo "  in flight at the kill and shipped twice: $INFLIGHT_TWICE lines of $LOGGED; logged at exit and not shipped: $ATEXIT"
echo "broker: $CHECKS checks passed"
