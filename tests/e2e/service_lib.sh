# Shared by the shell end-to-end tests: start the built service on a free
# loopback port in a scratch directory, and stop everything started here.
# Usage: R7_BIN=<r7-office> source service_lib.sh; start_service [extra JSON]
set -euo pipefail

WORK=$(mktemp -d /tmp/r7-e2e.XXXXXX)
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A loopback port that was free a moment ago.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until url answers (any status), at most 15 s.
wait_http() {
  local url=$1 i
  for i in $(seq 150); do
    curl -s -o /dev/null --max-time 1 "$url" && return 0
    sleep 0.1
  done
  return 1
}

# Starts the service; sets PORT and SERVICE_OUT (its standard output).
start_service() {
  PORT=$(free_port)
  SERVICE_OUT=$WORK/service.out
  cat > "$WORK/config.json" <<JSON
{"http": {"host": "127.0.0.1", "port": $PORT}, "log": {"path": "$WORK/r7.log"${1:-}},
 "discovery": {"url": "http://127.0.0.1:1"}, "rabbit_mq": {"host": "127.0.0.1", "port": "1"}}
JSON
  "$R7_BIN" --config "$WORK/config.json" run > "$SERVICE_OUT" 2> "$WORK/service.err" &
  PIDS+=($!)
  wait_http "http://127.0.0.1:$PORT/api/health-check" || fail "the service did not start: $(cat "$WORK/service.err")"
}
