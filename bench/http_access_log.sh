#!/usr/bin/env bash
# What tracing, request metrics and the access log cost per request: wrk
# against GET /api/v1/info of the service next to the Go net/http peer that
# writes one access line per request (go-B) and, when given, a build of the
# service without the metric and access-log stages, all in one run.
#
#   R7_BIN=build/r7-office [R7_BASE_BIN=<build without the stages>] [QUIET=1] bash bench/http_access_log.sh
#
# QUIET=1 adds the service at log level 3 (warnings), where the access line
# is rendered but dropped by the logger: the difference is what writing it
# to the file and standard output costs.
# Each server is pinned to CPU $SERVER_CPU and wrk (one thread, keep-alive,
# $CONNS connections) to CPU $WRK_CPU, so each gets one core. Prints req/s
# and the server's CPU time per request, the median of $REPS runs, as a
# Markdown table. Installs wrk and golang-go when they are missing.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
R7_BIN=${R7_BIN:?set R7_BIN to the built r7-office}
R7_BASE_BIN=${R7_BASE_BIN:-}
REPS=${REPS:-3}
DUR=${DUR:-10s}
CONNS=${CONNS:-64}
SERVER_CPU=${SERVER_CPU:-1}
WRK_CPU=${WRK_CPU:-0}
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v go >/dev/null || missing+=(golang-go)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
SCRATCH=$(mktemp -d /tmp/r7-bench-http.XXXXXX)
SPID=""

stop_server() {
  if [ -n "$SPID" ]; then kill "$SPID" 2>/dev/null || true; wait "$SPID" 2>/dev/null || true; SPID=""; fi
}
trap 'stop_server; rm -rf "$SCRATCH"' EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
URL=http://127.0.0.1:$port/api/v1/info

(cd "$HERE/http/go" && GOCACHE=$SCRATCH/gocache GOFLAGS=-mod=mod go build -o "$SCRATCH/infoserver" .)

r7_config() { # $1 = log level
  cat > "$SCRATCH/r7.json" <<JSON
{"http": {"host": "127.0.0.1", "port": $port}, "log": {"path": "$SCRATCH/r7.log", "lvl": ${1:-4}},
 "discovery": {"url": "http://127.0.0.1:1"}, "rabbit_mq": {"host": "127.0.0.1", "port": "1"}}
JSON
  echo "$SCRATCH/r7.json"
}

start_server() { # $1 = peer
  case $1 in
    go-B) taskset -c "$SERVER_CPU" "$SCRATCH/infoserver" -addr "127.0.0.1:$port" -log "$SCRATCH/go-access.log" \
            > "$SCRATCH/go.out" 2>&1 & ;;
    r7-office) taskset -c "$SERVER_CPU" "$R7_BIN" --config "$(r7_config)" run > "$SCRATCH/r7.out" 2>&1 & ;;
    r7-office-quiet) taskset -c "$SERVER_CPU" "$R7_BIN" --config "$(r7_config 3)" run > "$SCRATCH/r7.out" 2>&1 & ;;
    r7-office-base) taskset -c "$SERVER_CPU" "$R7_BASE_BIN" --config "$(r7_config)" run > "$SCRATCH/r7.out" 2>&1 & ;;
  esac
  SPID=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "$URL" && return 0; sleep 0.1; done
  echo "$1 did not start" >&2; exit 1
}

ticks() { awk '{print $14 + $15}' "/proc/$SPID/stat"; }

declare -A RPS CPU
peers="go-B r7-office"
[ -n "$R7_BASE_BIN" ] && peers="go-B r7-office-base r7-office"
[ -n "${QUIET:-}" ] && peers="$peers r7-office-quiet"
for rep in $(seq "$REPS"); do
  for peer in $peers; do
    start_server "$peer"
    taskset -c "$WRK_CPU" wrk -t1 -c"$CONNS" -d2s "$URL" > /dev/null  # warm-up
    t0=$(ticks)
    out=$(taskset -c "$WRK_CPU" wrk -t1 -c"$CONNS" -d"$DUR" "$URL")
    t1=$(ticks)
    rps=$(awk '/Requests\/sec/ {print $2}' <<< "$out")
    reqs=$(awk '/requests in/ {print $1}' <<< "$out")
    cpu_us=$(awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v n="$reqs" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}')
    lines=$(cat "$SCRATCH/go-access.log" "$SCRATCH/r7.out" 2>/dev/null | grep -c 'incoming request\|GET /api/v1/info' || true)
    echo "rep $rep $peer: $rps req/s, $cpu_us µs CPU/request, $lines access lines" >&2
    RPS[$peer]+="$rps "
    CPU[$peer]+="$cpu_us "
    stop_server
    rm -f "$SCRATCH/go-access.log" "$SCRATCH/r7.out" "$SCRATCH/r7.log"
    sleep 1
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
go_rps=$(median <<< "${RPS[go-B]}")
echo "| peer | req/s (median of $REPS) | CPU µs/request | req/s ÷ go-B |"
echo "|---|---|---|---|"
for peer in $peers; do
  r=$(median <<< "${RPS[$peer]}")
  c=$(median <<< "${CPU[$peer]}")
  echo "| $peer | $r | $c | $(awk -v a="$r" -v b="$go_rps" 'BEGIN {printf "%.2f", a / b}') |"
done
