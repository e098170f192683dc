# Helpers of the end-to-end load benchmarks, sourced by run.sh and
# run_xlsx.sh: timing, the fake document server and the service on free
# loopback ports. Expects BUILD, WORK and RUNS to be set.

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Runs a command RUNS times; prints the median wall time in seconds.
time_runs() {
  for _ in $(seq "$RUNS"); do
    local t0 t1
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    elapsed "$t0" "$t1"
    echo
  done | median
}
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }

# The fake document server over folder $1; sets R7_URL and CONNECT.
start_fake_server() {
  local port
  port=$(free_port)
  "$BUILD/tests/fakes/r7-fake-server" --root "$1" --port "$port" --login bench --password bench \
    >"$WORK/fake.log" 2>&1 &
  PIDS+=($!)
  R7_URL="http://127.0.0.1:$port"
  CONNECT="[{\"name\":\"address\",\"value\":\"$R7_URL\"},{\"name\":\"login\",\"value\":\"bench\"},{\"name\":\"password\",\"value\":\"bench\"}]"
}

# Starts the service on a free port; sets SVC_PID and SVC_PORT.
start_service() {
  SVC_PORT=$(free_port)
  mkdir -p "$WORK/svc"
  cat >"$WORK/svc/config.json" <<JSON
{"http": {"host": "127.0.0.1", "port": $SVC_PORT}, "log": {"path": "$WORK/svc/r7-office.log"}}
JSON
  "$BUILD/r7-office" --config "$WORK/svc/config.json" run >"$WORK/svc/stdout.log" 2>&1 &
  SVC_PID=$!
  PIDS+=($SVC_PID)
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$SVC_PORT/api/health-check" && return 0
    sleep 0.1
  done
  echo "the service did not start" >&2
  exit 1
}
stop_service() { kill "$SVC_PID"; wait "$SVC_PID" 2>/dev/null || true; }
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$SVC_PID/status"; }

# The id of the file named $1 in the served folder.
file_id() {
  curl -s -X POST -H 'Content-Type: application/json' \
    --data "{\"connectFields\":$CONNECT,\"queryFields\":[{\"name\":\"search\",\"value\":\"$1\"}]}" \
    "http://127.0.0.1:$SVC_PORT/api/v1/dataset-list" |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["rows"][0]["id"])'
}
