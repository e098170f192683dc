#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run,
# and the npm package whose files the build embeds. Idempotent and
# non-interactive; returns at once when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev librabbitmq-dev libyaml-cpp-dev libtomlplusplus-dev
  libinih-dev libcli11-dev libfmt-dev zlib1g-dev
  libzip-dev zipcmp zipmerge ziptool libexpat1-dev libhowardhinnant-date-dev
  # Intel ISA-L: the fast raw-deflate inflater for workbook sheets (zlib is
  # the fallback when it is absent).
  libisal-dev libisal2
  libgtest-dev libgmock-dev libbenchmark-dev
  rabbitmq-server amqp-tools ccache
  # The load drills (make drills).
  wrk
  # Tests: the API page rendered in a real browser, and scrapes of the
  # metrics route read by Prometheus's own parsers (promtool, a server).
  chromium prometheus
  # The Debian package and its test: dpkg-shlibdeps, systemd-analyze.
  dpkg-dev systemd
  # libFuzzer and the sanitizers' runtime, for the fuzz targets.
  clang-19 libclang-rt-19-dev
)

# Node.js and npm install the API browser's files below. Any build of them
# serves: NodeSource's nodejs bundles npm and conflicts with Debian's npm
# package, so look for the commands rather than the packages.
NODE=()
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  NODE=(nodejs npm)
fi

source "$(dirname "$0")/apt-install-missing.sh"
apt_install_missing "${PACKAGES[@]}" "${NODE[@]}"

# swagger-ui-dist, the API browser's static files that the build compiles
# into the program, at the version pinned in third_party/swagger-ui. Install
# scripts stay off: the build needs only the package's files.
SWAGGER_UI="$(cd "$(dirname "$0")/.." && pwd)/third_party/swagger-ui"
pinned_version() {
  sed -n 's/^ *"swagger-ui-dist": *"\([^"]*\)".*/\1/p' "$SWAGGER_UI/package.json"
}
installed_version() {
  local manifest="$SWAGGER_UI/node_modules/swagger-ui-dist/package.json"
  [ -f "$manifest" ] && sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$manifest" | head -n 1
}
if [ "$(installed_version)" != "$(pinned_version)" ] ||
   [ ! -f "$SWAGGER_UI/node_modules/swagger-ui-dist/swagger-ui-bundle.js" ]; then
  echo "Installing swagger-ui-dist $(pinned_version)"
  (cd "$SWAGGER_UI" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
