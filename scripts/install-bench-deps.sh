#!/usr/bin/env bash
# Installs what the benchmarks run beside the service: the HTTP load
# generator and its peers (wrk, nginx, Go), the peers of the end-to-end load
# benchmarks (Node.js with DuckDB's and exceljs' npm packages, a C compiler
# for the memchr bound, unzip for the XLSX bound, Debian's Python with
# XlsxWriter for the data generator). Only `make bench` calls this; building
# and testing never need these. Idempotent and non-interactive.
# usage: scripts/install-bench-deps.sh [directory for the npm packages]
set -euo pipefail
source "$(dirname "$0")/apt-install-missing.sh"

apt_install_missing wrk nginx-light golang-go gcc curl unzip python3 python3-xlsxwriter
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  apt_install_missing nodejs npm
fi

# The Node peers ship prebuilt code in their npm packages; no install scripts
# are needed, so none are run.
PEERS_DIR=${1:-}
[ -n "$PEERS_DIR" ] || exit 0
for pkg in @duckdb/node-api exceljs; do
  if [ ! -d "$PEERS_DIR/node_modules/$pkg" ]; then
    mkdir -p "$PEERS_DIR"
    (cd "$PEERS_DIR" && { [ -f package.json ] || npm init -y >/dev/null; } &&
      npm install --ignore-scripts --no-audit --no-fund "$pkg")
  fi
done
