#!/usr/bin/env bash
# Installs the peers of the end-to-end load benchmarks (bench/load/run.sh,
# run_xlsx.sh): Node.js with DuckDB's and exceljs' npm packages, a C compiler
# for the memchr bound, unzip for the XLSX bound, and Debian's Python with
# XlsxWriter for the data generator. Idempotent; `make bench` calls it.
# usage: scripts/install-bench-deps.sh <directory for the npm packages>
set -euo pipefail

PEERS_DIR=${1:?usage: install-bench-deps.sh PEERS_DIR}

missing=()
command -v gcc >/dev/null 2>&1 || missing+=(gcc)
command -v curl >/dev/null 2>&1 || missing+=(curl)
[ -x /usr/bin/python3 ] || missing+=(python3)
command -v unzip >/dev/null 2>&1 || missing+=(unzip)
dpkg-query -W -f='${Status}' python3-xlsxwriter 2>/dev/null | grep -q "install ok installed" ||
  missing+=(python3-xlsxwriter)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# DuckDB's Node package ships a prebuilt library in an npm package of its
# own; no install scripts are needed, so none are run.
if [ ! -d "$PEERS_DIR/node_modules/@duckdb/node-api" ]; then
  mkdir -p "$PEERS_DIR"
  (cd "$PEERS_DIR" && { [ -f package.json ] || npm init -y >/dev/null; } &&
    npm install --ignore-scripts --no-audit --no-fund @duckdb/node-api)
fi
if [ ! -d "$PEERS_DIR/node_modules/exceljs" ]; then
  mkdir -p "$PEERS_DIR"
  (cd "$PEERS_DIR" && { [ -f package.json ] || npm init -y >/dev/null; } &&
    npm install --ignore-scripts --no-audit --no-fund exceljs)
fi
