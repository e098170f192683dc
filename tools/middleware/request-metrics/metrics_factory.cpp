/*
 * Turns a set of options into stages that record metrics around the rest of a router chain. Each
 * stage-making method registers one metric vector when it is called and returns a closure holding
 * that vector and the shared constant options. At request time the closure runs the chain first,
 * then derives the label values from the finished request and updates the matching series.
 * NewMetricsFactory applies the options and wraps the registerer before anything is registered,
 * because constant labels reach only what goes through the wrapped registerer.
 */
#include "tools/middleware/request-metrics/metrics_factory.h"

#include <array>
#include <chrono>

#include "platform/metrics/counter.h"
#include "platform/metrics/handler.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/process_collector.h"
#include "platform/metrics/summary.h"
#include "platform/trace/context.h"
#include "tools/middleware/request-metrics/labels.h"

namespace tools::middleware::request_metrics {
namespace {

using platform::http::HandlerFunc;
using platform::http::RequestContext;

constexpr char kHex[] = "0123456789abcdef";

// The label values of one request; the fixed three need no allocation, and
// `code` stays within the small-string buffer.
class LabelValues {
 public:
  // Build this only after c.Next() has returned, because the status is read here. The values must
  // stand in the order labelNames() gives the names: method, code, path, then the extra labels in
  // the map's key order.
  LabelValues(const options& o, const RequestContext& c)
      : code_(sanitizeCode(c.writer.Status())) {
    values_[0] = sanitizeMethod(c.request.method);
    // This view points into the object's own code_, so a copy of the object would still refer to
    // the original's string.
    values_[1] = code_;
    values_[2] = c.FullPath();
    if (!o.extraLabelsFromCtx.empty()) {
      extra_.reserve(o.extraLabelsFromCtx.size());
      for (const auto& [name, fn] : o.extraLabelsFromCtx) extra_.push_back(fn(c));
      // Views are collected only once extra_ is complete; letting it grow afterwards could move
      // its strings and leave the views dangling.
      all_.assign(values_.begin(), values_.end());
      all_.insert(all_.end(), extra_.begin(), extra_.end());
    }
  }

  template <class Vec>
  auto& Of(Vec& vec) const {
    // An empty all_ means there are no extra labels: with a single one it already holds four
    // values, the fixed three included.
    return all_.empty() ? vec.Get(values_.data(), values_.size()) : vec.Get(all_.data(), all_.size());
  }

 private:
  std::string code_;
  std::array<std::string_view, 3> values_;
  std::vector<std::string> extra_;
  std::vector<std::string_view> all_;
};

// The request's exemplar in a per-thread buffer, or null.
const Labels* ExemplarOf(const options& o, const RequestContext& c) {
  if (!o.exemplarGetter) return nullptr;
  // The returned pointer refers to this buffer, so it must be used before the same thread asks for
  // another exemplar.
  thread_local Labels labels;
  return o.exemplarGetter(c, labels) ? &labels : nullptr;
}

}  // namespace

options defaultOptions() {
  // One object serves as registerer and gatherer, so whatever is registered through the first is
  // found by the second.
  auto registry = std::make_shared<platform::metrics::Registry>();
  return options{
      .exemplarGetter = nullptr,
      .extraLabelsFromCtx = {},
      .collectors = {platform::metrics::NewProcessCollector(), platform::metrics::NewRuntimeCollector()},
      .registererLabels = std::nullopt,
      .registerer = registry,
      .gatherer = registry,
      .makeRegistryDefault = true,
      .clock = nullptr,
  };
}

Option WithServiceName(std::string name) {
  return Option([name = std::move(name)](options& o) {
    if (!o.registererLabels) o.registererLabels.emplace();
    // An existing "service" entry is overwritten in place, so applying the option twice leaves one
    // label with the later name; other labels stay as they are.
    for (auto& l : *o.registererLabels) {
      if (l.name == "service") {
        l.value = name;
        return;
      }
    }
    o.registererLabels->push_back({"service", name});
  });
}

Option WithTraceIDExemplar() {
  return Option([](options& o) {
    o.exemplarGetter = [](const RequestContext& c, Labels& out) {
      const auto sc = platform::trace::SpanContextFromContext(c.ctx());
      // Resizing rather than rebuilding lets the strings of a reused buffer keep their storage
      // between requests.
      out.resize(1);
      out[0].name = "traceID";
      std::string& hex = out[0].value;
      hex.resize(32);
      // Each of the 16 bytes becomes two digits, high half first: 0x0a is written as "0a", so
      // leading zeros are kept and the length is fixed at 32.
      for (std::size_t i = 0; i < 16; ++i) {
        hex[2 * i] = kHex[sc.trace_id.bytes[i] >> 4];
        hex[2 * i + 1] = kHex[sc.trace_id.bytes[i] & 0xF];
      }
      return true;
    };
  });
}

std::vector<std::string> MetricsFactory::labelNames() const {
  std::vector<std::string> names = {"method", "code", "path"};
  for (const auto& [name, fn] : opts_->extraLabelsFromCtx) names.push_back(name);
  return names;
}

HandlerFunc MetricsFactory::RequestsTotal() {
  auto vec = platform::metrics::NewCounterVec(
      {.name = "http_requests_total", .help = "Tracks the number of HTTP requests."}, labelNames());
  opts_->registerer->MustRegister(vec);
  return [opts = opts_, vec](RequestContext& c) {
    c.Next();
    LabelValues labels(*opts, c);
    auto& counter = labels.Of(*vec);
    if (const Labels* ex = ExemplarOf(*opts, c)) {
      counter.AddWithExemplar(1, *ex);
    } else {
      counter.Inc();
    }
  };
}

HandlerFunc MetricsFactory::RequestDuration() {
  // The upper bounds come to about 0.1, 0.15, 0.225, 0.3375 and 0.50625 seconds.
  auto vec = platform::metrics::NewHistogramVec(
      {.name = "http_request_duration_seconds",
       .help = "Tracks the latencies for HTTP requests.",
       .buckets = platform::metrics::ExponentialBuckets(0.1, 1.5, 5)},
      labelNames());
  opts_->registerer->MustRegister(vec);
  return [opts = opts_, vec](RequestContext& c) {
    // Both readings go through the same clock, since the difference of two time points means
    // something only when they share one.
    auto now = [&opts] { return opts->clock ? opts->clock() : std::chrono::steady_clock::now(); };
    const auto start = now();
    c.Next();
    const double seconds = std::chrono::duration<double>(now() - start).count();
    LabelValues labels(*opts, c);
    auto& histogram = labels.Of(*vec);
    if (const Labels* ex = ExemplarOf(*opts, c)) {
      histogram.ObserveWithExemplar(seconds, *ex);
    } else {
      histogram.Observe(seconds);
    }
  };
}

HandlerFunc MetricsFactory::RequestSize() {
  auto vec = platform::metrics::NewSummaryVec(
      {.name = "http_request_size_bytes", .help = "Tracks the size of HTTP requests."}, labelNames());
  opts_->registerer->MustRegister(vec);
  return [opts = opts_, vec](RequestContext& c) {
    c.Next();
    LabelValues labels(*opts, c);
    labels.Of(*vec).Observe(static_cast<double>(computeApproximateRequestSize(c.request)));
  };
}

HandlerFunc MetricsFactory::ResponseSize() {
  auto vec = platform::metrics::NewSummaryVec(
      {.name = "http_response_size_bytes", .help = "Tracks the size of HTTP responses."}, labelNames());
  opts_->registerer->MustRegister(vec);
  return [opts = opts_, vec](RequestContext& c) {
    c.Next();
    LabelValues labels(*opts, c);
    const std::size_t size = c.writer.Size();
    // An empty body lowers the sum by 1 while the count still rises: bodies of 10 and 0 bytes give
    // a sum of 9 and a count of 2.
    labels.Of(*vec).Observe(size > 0 ? static_cast<double>(size) : -1.0);
  };
}

HandlerFunc MetricsFactory::Metrics() {
  return platform::metrics::HandlerFor(opts_->gatherer, {.registerer = opts_->registerer});
}

std::unique_ptr<MetricsFactory> NewMetricsFactory(const std::vector<Option>& opts) {
  // 1.-2. Defaults, then the options in order.
  options o = defaultOptions();
  // A later option sees what earlier ones left and can override it.
  for (const Option& opt : opts) opt.apply(o);
  // 3. Constant labels on everything registered.
  if (o.registererLabels) {
    // The gatherer stays unwrapped: the labels are attached on registration, so they are already
    // there when it collects.
    o.registerer = platform::metrics::WrapRegistererWith(*o.registererLabels, o.registerer);
  }
  // 4. The collectors; a conflict cannot happen with a fresh registry.
  for (const auto& collector : o.collectors) o.registerer->MustRegister(collector);
  // 5. The process defaults, so metrics registered elsewhere land here too.
  if (o.makeRegistryDefault) {
    // The wrapped registerer is the one published, which gives metrics registered through the
    // default the same constant labels. The defaults are process-wide, so a later factory with
    // this flag set replaces them.
    platform::metrics::SetDefaultRegisterer(o.registerer);
    platform::metrics::SetDefaultGatherer(o.gatherer);
  }
  return std::make_unique<MetricsFactory>(std::move(o));
}

}  // namespace tools::middleware::request_metrics
