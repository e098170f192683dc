#pragma once

// MetricsFactory: counts and times every HTTP request and exposes the
// figures, with process and runtime statistics, in the Prometheus formats.
// It owns a metrics registry (a private one by default) and hands out four
// stages for the router's chain and the handler of the exposition route:
//
//   auto f = NewMetricsFactory({WithTraceIDExemplar(), WithServiceName("r7-office")});
//   router.Use(f->RequestSize());
//   router.Use(f->RequestDuration());
//   router.Use(f->ResponseSize());
//   router.Use(f->RequestsTotal());
//   router.GET("/metrics_v2", {f->Metrics()});
//
// The metrics are labelled "method", "code" and "path" (the route pattern,
// empty when no route matched), plus the registerer's constant labels. Each
// stage records after the rest of the chain has returned and never changes
// the response. Built once; safe for concurrent use afterwards.

#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/registry.h"

namespace tools::middleware::request_metrics {

using platform::metrics::Labels;

// A label value computed from the request.
using LabelValueFromCtx = std::function<std::string(const platform::http::RequestContext&)>;

// Fills the exemplar labels for the request into out (whose storage is
// reused from request to request) and returns true, or returns false when
// the request has no exemplar.
using ExemplarGetter = std::function<bool(const platform::http::RequestContext&, Labels& out)>;

struct options {
  ExemplarGetter exemplarGetter;  // none: no exemplars
  std::map<std::string, LabelValueFromCtx> extraLabelsFromCtx;
  std::vector<std::shared_ptr<platform::metrics::Collector>> collectors;
  std::optional<Labels> registererLabels;
  std::shared_ptr<platform::metrics::Registerer> registerer;
  std::shared_ptr<platform::metrics::Gatherer> gatherer;
  bool makeRegistryDefault = true;
  // The clock that times requests; none: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// No exemplars, no extra labels, the process and runtime collectors, a new
// private registry as registerer and gatherer, made the process default.
options defaultOptions();

// One change to the options.
class Option {
 public:
  explicit Option(std::function<void(options&)> fn) : fn_(std::move(fn)) {}
  void apply(options& o) const { fn_(o); }

 private:
  std::function<void(options&)> fn_;
};

// Adds the constant label "service" = name to everything registered.
Option WithServiceName(std::string name);
// Gives each observation the exemplar "traceID" = the trace id of the
// request's span (32 zeros without one).
Option WithTraceIDExemplar();

class MetricsFactory {
 public:
  explicit MetricsFactory(options opts) : opts_(std::make_shared<const options>(std::move(opts))) {}
  MetricsFactory(const MetricsFactory&) = delete;
  MetricsFactory& operator=(const MetricsFactory&) = delete;

  // Each registers its metric and returns the stage that records it; a
  // second call registers the metric again, which stops the process.
  // "http_requests_total": 1 per request, with the exemplar.
  platform::http::HandlerFunc RequestsTotal();
  // "http_request_duration_seconds": seconds spent in the rest of the chain,
  // buckets 0.1 × 1.5^k for k = 0..4, with the exemplar.
  platform::http::HandlerFunc RequestDuration();
  // "http_request_size_bytes": computeApproximateRequestSize.
  platform::http::HandlerFunc RequestSize();
  // "http_response_size_bytes": body bytes written, -1 when none.
  platform::http::HandlerFunc ResponseSize();
  // The exposition route's handler over the gatherer; registers its own
  // failure counter.
  platform::http::HandlerFunc Metrics();

  const options& opts() const { return *opts_; }

 private:
  std::vector<std::string> labelNames() const;

  // Shared with the stages, which may outlive the factory.
  const std::shared_ptr<const options> opts_;
};

// Builds the factory: defaults, then the options in order; wraps the
// registerer with registererLabels when set; registers the collectors
// (stopping the process on failure); makes the registerer and gatherer the
// process defaults when asked.
std::unique_ptr<MetricsFactory> NewMetricsFactory(const std::vector<Option>& opts = {});

}  // namespace tools::middleware::request_metrics
