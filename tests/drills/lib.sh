# Shared by the drills: the built service, the fake document server and
# discovery on free loopback ports, figures of the service process, and
# checks that print what they checked. Source it with BUILD set (the build
# folder); it brings in tests/e2e/service_lib.sh (WORK, PIDS, cleanup,
# fail, free_port, wait_http).
DRILLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$DRILLS/../.." && pwd)
BUILD=${BUILD:-$ROOT/build}
R7_BIN=$BUILD/r7-office
# shellcheck source=../e2e/service_lib.sh
source "$ROOT/tests/e2e/service_lib.sh"

# Generated once per build folder: small.csv and small.xlsx (1,000 rows),
# big.csv (200,000 rows, about 20 MB) and big.xlsx (50,000 rows); tiny.csv
# (105 rows) and tiny.xlsx are test files of the repository.
DATA=$BUILD/drill-data
ensure_data() {
  mkdir -p "$DATA"
  cp "$ROOT/tests/e2e/testdata/load-data/rows.csv" "$DATA/tiny.csv"
  cp "$ROOT/platform/xlsx/testdata/xlsxwriter.xlsx" "$DATA/tiny.xlsx"
  [[ -f $DATA/big.xlsx && -f $DATA/small.xlsx ]] && return 0
  mkdir -p "$DATA/.big"
  /usr/bin/python3 "$ROOT/bench/load/gen_data.py" --out "$DATA/.big" --rows 200000 --small-rows 50000 \
    --no-big-xlsx >/dev/null
  mv "$DATA/.big/big.csv" "$DATA/big.csv"
  mv "$DATA/.big/small.xlsx" "$DATA/big.xlsx"
  /usr/bin/python3 "$ROOT/bench/load/gen_data.py" --out "$DATA/.big" --rows 1000 --small-rows 1000 \
    --no-big-xlsx >/dev/null
  mv "$DATA/.big/small.csv" "$DATA/small.csv"
  mv "$DATA/.big/small.xlsx" "$DATA/small.xlsx"
  rm -rf "$DATA/.big"
}

CHECKS=0
check() { # check "what" command...: runs the command, prints ok/FAIL.
  local what=$1
  shift
  CHECKS=$((CHECKS + 1))
  if "$@"; then echo "  ok: $what"; else fail "$what"; fi
}
now_ms() { date +%s%3N; }

# The fake document server over $DATA with the given --fault options; sets
# R7_URL and CONNECT (the connection fields) and FAKE_PID.
start_fake() {
  local port
  port=$(free_port)
  local args=()
  for f in "$@"; do args+=(--fault "$f"); done
  "$BUILD/tests/fakes/r7-fake-server" --root "$DATA" --port "$port" --login drill --password drill \
    "${args[@]}" >"$WORK/fake-$port.log" 2>&1 &
  FAKE_PID=$!
  PIDS+=("$FAKE_PID")
  R7_URL="http://127.0.0.1:$port"
  CONNECT="[{\"name\":\"address\",\"value\":\"$R7_URL\"},{\"name\":\"login\",\"value\":\"drill\"},{\"name\":\"password\",\"value\":\"drill\"}]"
  wait_port "$port" || fail "the fake document server did not start: $(cat "$WORK/fake-$port.log")"
}

# Waits until something accepts connections on loopback port $1, at most 15 s.
wait_port() {
  local i
  for i in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Starts the service with discovery at $DISCOVERY_URL (default: nothing
# listens) and the broker at $BROKER_PORT; sets PORT, SVC, SVC_PID, SVC_LOG.
start_svc() {
  PORT=$(free_port)
  SVC=http://127.0.0.1:$PORT
  SVC_LOG=$WORK/r7.log
  cat >"$WORK/config.json" <<JSON
{"http": {"host": "127.0.0.1", "port": $PORT}, "log": {"path": "$SVC_LOG", "lvl": ${LOG_LVL:-4}},
 "discovery": {"url": "${DISCOVERY_URL:-http://127.0.0.1:1}"},
 "module": {"back_url": "$SVC"},
 "rabbit_mq": {"host": "127.0.0.1", "port": "${BROKER_PORT:-1}", "user": "${BROKER_USER:-guest}",
               "password": "${BROKER_PASSWORD:-guest}"}}
JSON
  "$R7_BIN" --config "$WORK/config.json" run >"$WORK/service.out" 2>"$WORK/service.err" &
  SVC_PID=$!
  PIDS+=("$SVC_PID")
  wait_http "$SVC/api/health-check" || fail "the service did not start: $(cat "$WORK/service.err")"
}

# SIGTERM to the service; sets STOP_MS (time to exit) and STOP_RC.
stop_svc() {
  local t0
  t0=$(now_ms)
  kill -TERM "$SVC_PID"
  STOP_RC=0
  wait "$SVC_PID" || STOP_RC=$?
  STOP_MS=$(($(now_ms) - t0))
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$SVC_PID/status"; }
fds() { ls "/proc/$SVC_PID/fd" | wc -l; }
threads() { ls "/proc/$SVC_PID/task" | wc -l; }
# Established TCP connections of the service to the document server at $1 (port).
conns_to() { ss -Htn state established "( dport = :$1 )" 2>/dev/null | wc -l; }
# The service's TCP connections other than its listener: at rest, the
# outbound pool's idle connections (a connection whose server went away
# waits in CLOSE-WAIT until the pool's 90 s idle timeout sweeps it).
tcp_conns() { ss -Htanp 2>/dev/null | grep "pid=$SVC_PID," | grep -vc LISTEN || true; }
# eventfds: the HTTP reactors' and, one each, those of the serving threads
# that have ever blocked on a slow client (made on a thread's first such
# wait, closed when it ends): bounded by the threads, not by the requests.
eventfds() { ls -l "/proc/$SVC_PID/fd" | grep -c 'anon_inode:\[eventfd\]' || true; }
# Open fds less those of the outbound pool's idle connections (each holds
# its TCP socket and its libcurl handle's wake-up socket pair) and the
# eventfds, which check_eventfds bounds by the threads.
fds_but_pool() { echo $(($(fds) - 3 * $(tcp_conns) - $(eventfds))); }
check_eventfds() {
  local n t
  n=$(eventfds) t=$(threads)
  check "eventfds bounded by the threads ($n <= $t)" test "$n" -le "$t"
}
# The service's open fds by kind, one "count kind" a line, for a failed check.
fd_kinds() {
  ls -l "/proc/$SVC_PID/fd" | awk 'NR > 1 { print $NF }' | sed 's/[0-9]\+/N/g' | sort | uniq -c | sed 's/^/    /' >&2
  ss -Htanp 2>/dev/null | grep "pid=$SVC_PID," | awk '{ print "    tcp " $1 " " $5 }' >&2
}
# The least of five samples of fds_but_pool over 1.2 s: a descriptor that
# another task holds for a moment (the log file's tidying, a /proc read)
# does not count; a leaked one shows in every sample.
settled_fds_but_pool() {
  local i n least=999999
  for i in 1 2 3 4 5; do
    n=$(fds_but_pool)
    ((n < least)) && least=$n
    ((i < 5)) && sleep 0.3
  done
  echo "$least"
}
snap() { echo "rss=$(rss_kib)KiB fds=$(fds) threads=$(threads)"; }

# The service answers its health check and an info request.
healthy() {
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$SVC/api/health-check") == 200 ]] &&
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$SVC/api/v1/info") == 200 ]]
}
# Lines of the service log at error level or worse, less the registration's
# retries when discovery is down on purpose (DISCOVERY_URL unset); printed.
error_lines() {
  local skip='^$'
  [[ -z ${DISCOVERY_URL:-} ]] && skip='discovery_client client Register Post failed'
  grep -E 'logLevel=(error|fatal|panic)' "$SVC_LOG" | grep -v -E "$skip" || true
}
log_errors() {
  error_lines | cut -c1-300 | sed 's/^/    /' | head -5 >&2
  error_lines | wc -l
}
# What a load-data whose client went away logs (the write that found it
# gone, or the request's cancelled context).
CLIENT_GONE='client gone|context canceled|writeChunk failed'
gone_lines() { error_lines | grep -c -E "$CLIENT_GONE" || true; }
other_error_lines() {
  error_lines | grep -v -E "$CLIENT_GONE" | cut -c1-300 | sed 's/^/    /' | head -5 >&2
  error_lines | grep -v -c -E "$CLIENT_GONE" || true
}

# Request bodies; $1 the file id, $2 extra query fields (",{...}"), $3 the limit.
body_gc() { echo "{\"connect_fields\":$CONNECT,\"query_fields\":[{\"name\":\"id\",\"value\":\"$1\"}${2:-}]}"; }
body_ld() { echo "{\"connect_fields\":$CONNECT,\"query_fields\":[{\"name\":\"id\",\"value\":\"$1\"}${2:-}],\"columns\":null,\"limit\":${3:-1000}}"; }
post() { # post ROUTE BODY [curl options...]
  local route=$1 body=$2
  shift 2
  curl -s -X POST -H 'Content-Type: application/json' --data "$body" "$@" "$SVC/api/v1/$route"
}
# The id of the file named $1 in the served folder.
file_id() {
  post dataset-list "{\"connectFields\":$CONNECT,\"queryFields\":[{\"name\":\"search\",\"value\":\"$1\"}]}" |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["rows"][0]["id"])'
}

# A private broker node under $WORK/broker (scripts/test-broker.sh); sets
# BROKER_PORT, BROKER_USER, BROKER_PASSWORD. Stopped on exit.
BROKER_DIR=
start_broker() {
  BROKER_DIR=$WORK/broker
  "$ROOT/scripts/test-broker.sh" start "$BROKER_DIR" >"$WORK/broker.log" 2>&1 ||
    fail "the broker did not start: $(tail -5 "$WORK/broker.log")"
  BROKER_PORT=$(cat "$BROKER_DIR/port")
  BROKER_USER=$(cat "$BROKER_DIR/user")
  BROKER_PASSWORD=$(cat "$BROKER_DIR/password")
}
broker() { "$ROOT/scripts/test-broker.sh" "$1" "$BROKER_DIR" >>"$WORK/broker.log" 2>&1; }
drill_cleanup() {
  if [[ -n $BROKER_DIR ]]; then broker stop || true; fi
  cleanup
}
trap drill_cleanup EXIT

# The fake discovery service on loopback port $1 (default: a free one);
# sets DISCOVERY_URL, DISC_PID and DISC_OUT (its request lines).
start_discovery() {
  local port=${1:-$(free_port)}
  DISC_OUT=$WORK/discovery-$port.out
  "$BUILD/tests/fakes/r7-fake-discovery" --port "$port" >>"$DISC_OUT" 2>&1 &
  DISC_PID=$!
  PIDS+=("$DISC_PID")
  DISCOVERY_URL=http://127.0.0.1:$port
  wait_port "$port" || fail "the fake discovery did not start"
}
# Waits up to $2 seconds until file $1 has a line matching $3.
wait_line() {
  local i
  for i in $(seq $(($2 * 10))); do
    grep -q -E "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Waits up to $2 seconds until file $1 has $4 lines matching $3.
wait_count() {
  local i
  for i in $(seq $(($2 * 10))); do
    [[ $(grep -c -E "$3" "$1" 2>/dev/null) -ge $4 ]] && return 0
    sleep 0.1
  done
  return 1
}
# Waits until the service logs with its discovery id (shipping is on), at
# most $1 seconds; info requests give it something to log.
wait_shipping() {
  local i
  for i in $(seq $((${1:-20} * 5))); do
    curl -s -o /dev/null --max-time 2 "$SVC/api/v1/info" || true
    grep -q 'instanceID=[1-9]' "$SVC_LOG" && return 0
    sleep 0.2
  done
  return 1
}
