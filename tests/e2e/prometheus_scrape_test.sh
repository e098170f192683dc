#!/usr/bin/env bash
# /metrics_v2 read by Prometheus's own parsers: the text format through
# `promtool check metrics` (parse and lint), plain and gzip-compressed, and
# OpenMetrics with exemplars through a Prometheus server that scrapes the
# running service. All on loopback.
# Usage: prometheus_scrape_test.sh <r7-office binary>
R7_BIN=$1
source "$(dirname "$0")/service_lib.sh"
command -v promtool >/dev/null && command -v prometheus >/dev/null ||
  fail "promtool or prometheus is missing: run scripts/install-deps.sh"

start_service
BASE=http://127.0.0.1:$PORT
TRACE=4bf92f3577b34da6a3ce929d0e0e4736

# Traffic: a route with a trace of its own, an unknown path, an odd method.
curl -sf -o /dev/null -H "traceparent: 00-$TRACE-00f067aa0ba902b7-01" "$BASE/api/v1/info"
curl -s -o /dev/null "$BASE/no/such/path"
curl -s -o /dev/null -X Get "$BASE/api/v1/info"

# 1. The text format.
curl -sf "$BASE/metrics_v2" > "$WORK/text.txt"
promtool check metrics < "$WORK/text.txt" || fail "promtool rejects the text scrape"
grep -q '^http_requests_total{code="200",method="get",path="/api/v1/info",service="r7-office"} 1$' "$WORK/text.txt" ||
  fail "no count of the info request: $(grep http_requests_total "$WORK/text.txt")"
grep -q '^http_requests_total{code="404",method="get",path="",service="r7-office"} 1$' "$WORK/text.txt" ||
  fail "the unknown path is not counted with an empty path"
grep -q '^http_requests_total{code="404",method="unknown",path="",service="r7-office"} 1$' "$WORK/text.txt" ||
  fail "the odd method is not counted as unknown"
! grep -q 'traceID' "$WORK/text.txt" || fail "exemplars in the text format"
if grep -v '^#' "$WORK/text.txt" | grep -v 'service="r7-office"'; then fail "series without the service label"; fi

curl -sf -H 'Accept-Encoding: gzip' -D "$WORK/gz.head" -o "$WORK/text.gz" "$BASE/metrics_v2"
grep -qi '^content-encoding: gzip' "$WORK/gz.head" || fail "no gzip though the scraper accepts it"
gzip -dc "$WORK/text.gz" | promtool check metrics || fail "promtool rejects the compressed scrape"

# 2. OpenMetrics, as a Prometheus server asks for it, with exemplars kept:
# exemplars reach its storage only through its OpenMetrics parser.
PROM_PORT=$(free_port)
cat > "$WORK/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: r7
    metrics_path: /metrics_v2
    static_configs:
      - targets: ['127.0.0.1:$PORT']
YAML
prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/tsdb" \
  --web.listen-address="127.0.0.1:$PROM_PORT" --enable-feature=exemplar-storage \
  > "$WORK/prometheus.log" 2>&1 &
PIDS+=($!)
PROM=http://127.0.0.1:$PROM_PORT
wait_http "$PROM/-/ready" || fail "prometheus did not start: $(tail -5 "$WORK/prometheus.log")"

query() { # $1 = PromQL; prints the JSON answer
  curl -sf --get --data-urlencode "query=$1" "$PROM/api/v1/query"
}
json() { # $1 = Python expression over the JSON on stdin as `d`
  /usr/bin/python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"
}

# Scrapes parsed without error, the requests already stored.
ok=""
for _ in $(seq 150); do
  health=$(curl -sf "$PROM/api/v1/targets" |
    json '" ".join(t["health"] + ":" + t["lastError"] for t in d["data"]["activeTargets"])' || true)
  stored=$(query 'http_requests_total{service="r7-office"}' | json 'len(d["data"]["result"])' || echo 0)
  if [ "$health" = "up:" ] && [ "$stored" -ge 3 ]; then ok=1; break; fi
  sleep 0.2
done
[ -n "$ok" ] || fail "prometheus could not scrape the service: '$health' $(tail -5 "$WORK/prometheus.log")"

got=$(query 'http_requests_total{path="/api/v1/info",method="get",code="200",service="r7-office"}' | json 'd["data"]["result"][0]["value"][1]')
[ "$got" = 1 ] || fail "prometheus read http_requests_total as '$got'"
others=$(query 'count({job="r7",service!="r7-office",__name__!~"up|scrape_.*"})' | json 'len(d["data"]["result"])')
[ "$others" = 0 ] || fail "prometheus stored series without the service label"
for name in process_cpu_seconds_total process_start_time_seconds cxx_threads http_request_duration_seconds_bucket; do
  n=$(query "count($name{service=\"r7-office\"})" | json 'len(d["data"]["result"])')
  [ "$n" = 1 ] || fail "prometheus has no $name"
done

# The exemplar of the traced request, on the counter and the duration bucket.
now=$(date +%s)
curl -sf --get --data-urlencode 'query={__name__=~"http_requests_total|http_request_duration_seconds_bucket",path="/api/v1/info",method="get"}' \
  --data-urlencode "start=$((now - 300))" --data-urlencode "end=$((now + 60))" \
  "$PROM/api/v1/query_exemplars" > "$WORK/exemplars.json" || fail "no exemplar query"
names=$(json 'sorted({s["seriesLabels"]["__name__"] for s in d["data"] for e in s["exemplars"] if e["labels"].get("traceID") == "'"$TRACE"'"})' < "$WORK/exemplars.json")
[ "$names" = "['http_request_duration_seconds_bucket', 'http_requests_total']" ] ||
  fail "exemplars with the trace id: $names; $(cat "$WORK/exemplars.json")"
echo "PASS"
