#!/usr/bin/env bash
# Installs what the end-to-end benchmarks run beside the service: the load
# generator and the peers it is compared with. Only `make bench` calls this;
# building and testing never need these. Idempotent and non-interactive.
set -euo pipefail
source "$(dirname "$0")/apt-install-missing.sh"
apt_install_missing wrk nginx-light golang-go
