#!/usr/bin/env bash
# A private rabbitmq-server node for tests, everything under DIR, loopback only.
#
#   test-broker.sh start DIR     start a node (free ports), wait until it runs,
#                                add the test user; writes DIR/port, DIR/pid,
#                                DIR/user, DIR/password, DIR/env and
#                                DIR/script (this script's path, for the tests)
#   test-broker.sh stop DIR      stop the node by its pid, then its epmd
#   test-broker.sh kill DIR      kill the node at once (SIGKILL), keep its data
#   test-broker.sh restart DIR   stop (or finish a kill) and start again on the
#                                same ports with the same data
#   test-broker.sh ctl DIR ARGS  run rabbitmqctl against the node
#
# The test user's password holds "@", "/" and "%" so that the client's
# log-in is tested with characters a URL would have to escape.
set -euo pipefail

BIN=/usr/lib/rabbitmq/bin
SCRIPT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
TEST_USER="r7 test"
TEST_PASSWORD='p@ss/w:rd%40'
START_TIMEOUT=${R7_BROKER_START_TIMEOUT:-300}

die() { echo "test-broker: $*" >&2; exit 1; }

[[ $# -ge 2 ]] || die "usage: $0 start|stop|kill|restart|ctl DIR [args]"
CMD=$1
DIR=$(mkdir -p "$2" && cd "$2" && pwd)
shift 2

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! port_in_use "$p"; then echo "$p"; return 0; fi
  done
  die "no free port found"
}

# Writes DIR/env once (ports chosen then), and loads it.
load_env() {
  if [[ ! -f $DIR/env ]]; then
    local node_port epmd_port dist_port
    node_port=$(free_port)
    epmd_port=$(free_port)
    dist_port=$(free_port)
    while [[ $epmd_port == "$node_port" ]]; do epmd_port=$(free_port); done
    while [[ $dist_port == "$node_port" || $dist_port == "$epmd_port" ]]; do dist_port=$(free_port); done
    mkdir -p "$DIR/home" "$DIR/mnesia" "$DIR/log"
    echo '[].' > "$DIR/enabled_plugins"
    cat > "$DIR/rabbitmq.conf" <<CONF
listeners.tcp.1 = 127.0.0.1:$node_port
loopback_users = none
CONF
    cat > "$DIR/env" <<ENV
export HOME='$DIR/home'
export RABBITMQ_NODENAME='r7test$node_port@localhost'
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$node_port
export RABBITMQ_DIST_PORT=$dist_port
export RABBITMQ_MNESIA_BASE='$DIR/mnesia'
export RABBITMQ_LOG_BASE='$DIR/log'
export RABBITMQ_CONFIG_FILE='$DIR/rabbitmq.conf'
export RABBITMQ_ENABLED_PLUGINS_FILE='$DIR/enabled_plugins'
export RABBITMQ_PID_FILE='$DIR/rabbit.pid'
export ERL_EPMD_PORT=$epmd_port
export ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}'
export RABBITMQ_CTL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}'
ENV
    echo "$node_port" > "$DIR/port"
  fi
  # shellcheck disable=SC1091
  source "$DIR/env"
}

ctl() { "$BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" "$@"; }

node_pid() { [[ -f $DIR/pid ]] && cat "$DIR/pid" || true; }

alive() { local pid; pid=$(node_pid); [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; }

# Waits up to $2 seconds for process $1 to end.
wait_gone() {
  local pid=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# One attempt to start the node; returns 1 when it died or did not come up
# in time (it is stopped then).
start_once() {
  load_env
  if alive; then die "node already running (pid $(node_pid))"; fi
  command -v "$BIN/rabbitmq-server" >/dev/null || die "rabbitmq-server is not installed (scripts/install-deps.sh)"
  # setsid: the node must not take the caller's signals (ctest, make).
  setsid "$BIN/rabbitmq-server" > "$DIR/log/console.log" 2>&1 < /dev/null &
  echo $! > "$DIR/pid"
  # await_startup gives up at once while the node is not yet known to its
  # epmd, so ask again until the node runs, dies or the time is up.
  local deadline=$((SECONDS + START_TIMEOUT))
  until ctl await_startup --timeout "$((deadline - SECONDS > 1 ? deadline - SECONDS : 1))" \
      > "$DIR/log/await.log" 2>&1; do
    if ! alive || ((SECONDS >= deadline)); then
      tail -n 30 "$DIR/log/console.log" >&2 || true
      cat "$DIR/log/await.log" >&2 || true
      stop
      echo "test-broker: node did not start within ${START_TIMEOUT}s" >&2
      return 1
    fi
    sleep 1
  done
  if ! ctl list_users --quiet 2>/dev/null | grep -q "^$TEST_USER"$'\t'; then
    ctl add_user "$TEST_USER" "$TEST_PASSWORD" > /dev/null
    ctl set_permissions -p / "$TEST_USER" '.*' '.*' '.*' > /dev/null
  fi
  printf '%s' "$TEST_USER" > "$DIR/user"
  printf '%s' "$TEST_PASSWORD" > "$DIR/password"
  printf '%s' "$SCRIPT" > "$DIR/script"
  echo "test-broker: node $RABBITMQ_NODENAME on 127.0.0.1:$RABBITMQ_NODE_PORT (pid $(node_pid))"
}

# A node that dies while starting (a port taken between choosing and binding
# it, say) is tried again: a fresh node on new ports, a restarted one on its
# own ports, since its clients come back to them.
start() {
  local fresh=0 attempt
  [[ -f $DIR/env ]] || fresh=1
  for attempt in 1 2 3; do
    if start_once; then return 0; fi
    echo "test-broker: start attempt $attempt failed" >&2
    if ((fresh)); then
      rm -rf "$DIR/env" "$DIR/mnesia" "$DIR/port"
      unset RABBITMQ_NODENAME RABBITMQ_NODE_PORT
    fi
    sleep 1
  done
  die "node did not start after 3 attempts"
}

# Stops this node's epmd: the one whose environment names this node's epmd
# port (another node's epmd on this machine is left alone).
stop_epmd() {
  local d p
  for d in /proc/[0-9]*; do
    p=${d#/proc/}
    [[ $(cat "$d/comm" 2>/dev/null) == epmd ]] || continue
    if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "ERL_EPMD_PORT=$ERL_EPMD_PORT"; then
      kill -TERM "$p" 2>/dev/null || true
      wait_gone "$p" 10 || kill -KILL "$p" 2>/dev/null || true
    fi
  done
}

stop() {
  load_env
  local pid; pid=$(node_pid)
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    if ! wait_gone "$pid" 60; then kill -KILL "$pid" 2>/dev/null || true; wait_gone "$pid" 10 || true; fi
  fi
  local vm; vm=$(vm_pid)
  if [[ -n $vm ]] && kill -0 "$vm" 2>/dev/null; then
    kill -TERM "$vm" 2>/dev/null || true
    wait_gone "$vm" 60 || kill -KILL "$vm" 2>/dev/null || true
  fi
  rm -f "$DIR/pid" "$RABBITMQ_PID_FILE"
  stop_epmd
}

# The pid of the Erlang VM: the node writes it to RABBITMQ_PID_FILE.
vm_pid() { [[ -f $RABBITMQ_PID_FILE ]] && cat "$RABBITMQ_PID_FILE" || true; }

killnode() {
  load_env
  local pid vm; pid=$(node_pid); vm=$(vm_pid)
  [[ -n $pid ]] || die "no node pid in $DIR"
  [[ -n $vm ]] && kill -KILL "$vm" 2>/dev/null || true
  kill -KILL "$pid" 2>/dev/null || true
  wait_gone "$pid" 10 || die "node $pid did not die"
  [[ -z $vm ]] || wait_gone "$vm" 10 || die "node VM $vm did not die"
  rm -f "$DIR/pid" "$RABBITMQ_PID_FILE"
}

case "$CMD" in
  start) start ;;
  stop) stop ;;
  kill) killnode ;;
  restart) stop; start ;;
  ctl) load_env; ctl "$@" ;;
  *) die "unknown command $CMD" ;;
esac
