#!/usr/bin/env bash
# Memory of request bodies: eight clients at once each post a 60 MB JSON body
# to check-connection, whose handler binds the body into its request record.
# Two shapes of body: one long text (a query field's value) and many small
# fields. Reports the service's peak RSS (VmHWM) above its RSS before the
# posts, next to the bytes of the bodies in flight.
#
# usage: bench/load/json_body.sh BUILD_DIR   (BUILD_DIR holds r7-office)
set -euo pipefail

BUILD=$(cd "${1:?usage: json_body.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$BUILD/json-body-bench
CLIENTS=${CLIENTS:-8}
MB=${MB:-60}
mkdir -p "$WORK"
RUNS=1

/usr/bin/python3 - "$WORK" "$MB" <<'PY'
import sys
work, mb = sys.argv[1], int(sys.argv[2])
size = mb * 1000 * 1000
head = '{"connect_fields":[{"name":"address","value":"http://127.0.0.1:1"}],"query_fields":['
with open(f"{work}/text.json", "w") as f:
    pre = head + '{"name":"q","value":"'
    post = '"}]}'
    f.write(pre + "x" * (size - len(pre) - len(post)) + post)
with open(f"{work}/fields.json", "w") as f:
    f.write(head)
    n, i = len(head), 0
    while n < size - 64:
        item = ('' if i == 0 else ',') + '{"name":"f%07d","value":"value %07d"}' % (i, i)
        f.write(item)
        n += len(item)
        i += 1
    f.write(']}')
PY

# shellcheck source=bench/load/service.sh
source "$HERE/service.sh"
trap cleanup EXIT
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$SVC_PID/status"; }

post_all() {
  local pids=()
  for _ in $(seq "$CLIENTS"); do
    curl -s -o /dev/null -w '%{http_code}\n' -X POST -H 'Content-Type: application/json' \
      --data-binary @"$1" "http://127.0.0.1:$SVC_PORT/api/module/v1/check-connection" >>"$WORK/codes" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
}

printf '%-34s %10s %12s %12s %8s\n' body "body MB" "bodies MB" "peak MiB" "x bodies"
for shape in text fields; do
  : >"$WORK/codes"
  start_service
  BASE=$(rss_kib)
  post_all "$WORK/$shape.json"
  PEAK=$(peak_rss_kib)
  stop_service
  SIZE=$(stat -c %s "$WORK/$shape.json")
  awk -v s="$SIZE" -v c="$CLIENTS" -v p="$PEAK" -v b="$BASE" -v shape="$shape" 'BEGIN {
    growth = (p - b) * 1024
    printf "%-34s %10.1f %12.1f %12.0f %8.2f\n", shape " x " c " at once (growth)", s / 1e6, s * c / 1e6,
      growth / 1048576, growth / (s * c) }'
  echo "  answers: $(sort "$WORK/codes" | uniq -c | tr '\n' ' ')"
done
