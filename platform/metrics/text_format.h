#pragma once

// The Prometheus exposition formats: the text format 0.0.4 and OpenMetrics
// 1.0.0. Exemplars appear only in OpenMetrics.

#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/metric_family.h"

namespace platform::metrics {

enum class Format {
  kText,         // text/plain; version=0.0.4
  kOpenMetrics,  // application/openmetrics-text; version=1.0.0
};

// The Content-Type of format, with "charset=utf-8".
std::string_view ContentType(Format format);

// Appends families in format to out; OpenMetrics ends with "# EOF".
void Encode(const std::vector<MetricFamily>& families, Format format, std::string& out);

// The shortest text that reads back as v, in exponent form when the
// exponent is below -4 or at least 6 ("0.1", "0.15000000000000002",
// "1.5e+09"), "+Inf", "-Inf" or "NaN". With open_metrics, a whole number
// gets ".0" ("1.0").
std::string FormatFloat(double v, bool open_metrics = false);

// Picks the format the Accept header asks for: the acceptable type of the
// highest quality among OpenMetrics (version 1.0.0, 0.0.1 or none) and plain
// text (version 0.0.4 or none); text when it names neither.
Format Negotiate(std::string_view accept);

}  // namespace platform::metrics
