#pragma once

// The exposition route: serves what a gatherer collects, in the text format
// or in OpenMetrics when the scraper's Accept header asks for it, gzip-
// compressed when its Accept-Encoding allows. A failure to collect answers
// 500 with the reason; failures are counted in
// promhttp_metric_handler_errors_total by cause ("gathering", or "encoding"
// when the answer could not be written).

#include <memory>

#include "platform/http/router.h"
#include "platform/metrics/registry.h"

namespace platform::metrics {

struct HandlerOpts {
  // Where the failure counter is registered; none: failures are not counted.
  std::shared_ptr<Registerer> registerer;
};

// The handler; safe for concurrent use, scrapes run in parallel.
platform::http::HandlerFunc HandlerFor(std::shared_ptr<Gatherer> gatherer, HandlerOpts opts = {});

// Whether an Accept-Encoding header allows gzip.
bool AcceptsGzip(std::string_view accept_encoding);

// data compressed as one gzip member.
std::string Gzip(std::string_view data);

}  // namespace platform::metrics
