#!/usr/bin/env bash
# The API page in a real browser: headless Chromium renders
# /swagger/index.html of the running service, with every host name but the
# loopback address unresolvable, and the rendered page must list exactly the
# routes of /swagger/doc.json.
# Usage: browser_swagger_test.sh <r7-office binary>
R7_BIN=$1
source "$(dirname "$0")/service_lib.sh"
command -v chromium >/dev/null || fail "chromium is missing: run scripts/install-deps.sh"

start_service
BASE=http://127.0.0.1:$PORT

curl -sf "$BASE/swagger/doc.json" > "$WORK/doc.json" || fail "no doc.json"
/usr/bin/python3 -c 'import json,sys; print("\n".join(sorted(json.load(open(sys.argv[1]))["paths"])))' \
  "$WORK/doc.json" > "$WORK/want.txt"
[ "$(wc -l < "$WORK/want.txt")" -ge 15 ] || fail "doc.json lists too few paths: $(cat "$WORK/want.txt")"

# --virtual-time-budget lets the page's scripts run and its fetch of
# doc.json finish before the DOM is dumped.
mkdir "$WORK/profile"
timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --disable-default-apps --disable-extensions --no-default-browser-check \
  --no-proxy-server --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" \
  --user-data-dir="$WORK/profile" --virtual-time-budget=20000 \
  --dump-dom "$BASE/swagger/index.html" > "$WORK/dom.html" 2> "$WORK/chromium.err" ||
  fail "chromium failed: $(tail -5 "$WORK/chromium.err")"

grep -q 'class="swagger-ui' "$WORK/dom.html" || fail "the page did not start swagger-ui"
# swagger-ui writes each operation's path into a data-path attribute; path
# parameters appear as {id}, as the description has them.
grep -o 'data-path="[^"]*"' "$WORK/dom.html" | sed 's/^data-path="//; s/"$//' | sort -u > "$WORK/got.txt"
diff -u "$WORK/want.txt" "$WORK/got.txt" || fail "the rendered page lists other routes than doc.json"
for route in /api/v1/info /api/v1/load-data /api/module/v1/check-connection /api/health-check; do
  grep -qx "$route" "$WORK/got.txt" || fail "the page does not show $route"
done

# The browser asked the service for the page, its files and the description.
for file in index.html swagger-ui-bundle.js swagger-initializer.js doc.json; do
  grep -q "Path=/swagger/$file" "$SERVICE_OUT" || fail "no request for /swagger/$file reached the service"
done
echo "PASS: $(wc -l < "$WORK/got.txt") routes rendered"
