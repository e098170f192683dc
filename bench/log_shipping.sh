#!/usr/bin/env bash
# Runs the log shipping benchmark against a private rabbitmq-server node
# started for it under the bench folder, and stops the node afterwards.
#   bench/log_shipping.sh BENCH_DIR
set -euo pipefail
BENCH_DIR=$1
ROOT=$(cd "$(dirname "$0")/.." && pwd)
NODE=$(cd "$BENCH_DIR" && pwd)/log-shipping-broker
"$ROOT/scripts/test-broker.sh" stop "$NODE" >/dev/null 2>&1 || true
rm -rf "$NODE"
"$ROOT/scripts/test-broker.sh" start "$NODE"
trap '"$ROOT/scripts/test-broker.sh" stop "$NODE" >/dev/null 2>&1 || true' EXIT
R7_TEST_BROKER_DIR=$NODE "$BENCH_DIR/bench/log_shipping_bench"
