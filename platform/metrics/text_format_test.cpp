/*
 * Checks number formatting, encoding and format negotiation by comparing results with literal
 * expected values. Both encoding tests pass the same sample families through Encode, once per
 * format, so the differences between the two expected texts are the differences between the
 * formats. Encoded output is compared as one whole string, which fixes the order of families,
 * labels and lines as well as the escaping. The two table-driven tests name the current input in a
 * trace, so a failure shows which row broke.
 */
#include "platform/metrics/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::metrics {
namespace {

TEST(FormatFloat, ShortestRoundTripInTheScrapersLayout) {
  struct Case {
    double v;
    const char* text;
    const char* open_metrics;
  };
  // The rows sit on both sides of the layout limits: 123456 has exponent 5 and stays plain while
  // 1234567 has exponent 6 and turns to e+06; 0.0001 has exponent -4 and stays plain while
  // 0.00001234 has -5. The OpenMetrics column adds ".0" only to whole numbers in plain layout, so
  // 1e+06 is the same in both columns.
  const Case cases[] = {
      {0, "0", "0.0"},
      {1, "1", "1.0"},
      {-1, "-1", "-1.0"},
      {0.1, "0.1", "0.1"},
      {0.15000000000000002, "0.15000000000000002", "0.15000000000000002"},
      {0.5062500000000001, "0.5062500000000001", "0.5062500000000001"},
      {123456, "123456", "123456.0"},
      {1234567, "1.234567e+06", "1.234567e+06"},
      {1e6, "1e+06", "1e+06"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001234, "1.234e-05", "1.234e-05"},
      {1.7e9, "1.7e+09", "1.7e+09"},
      {1.8446744073709552e19, "1.8446744073709552e+19", "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf", "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf", "-Inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatFloat(c.v), c.text);
    EXPECT_EQ(FormatFloat(c.v, true), c.open_metrics);
  }
}

// Builds one family of each type the encoding tests cover. The values are chosen to hit escaping,
// empty labels, missing exemplars and whole versus fractional numbers; changing one means changing
// both expected texts.
std::vector<MetricFamily> Sample() {
  Exemplar ex{.labels = {{"traceID", "0af7651916cd43dd8448eb211c80319c"}}, .value = 1, .timestamp = 1.5e9};
  MetricFamily counter{.name = "http_requests_total", .help = "Tracks the number of HTTP requests.",
                       .type = MetricType::kCounter, .metrics = {}};
  // The path value holds a quote, a backslash and a newline, the three characters that must come
  // out escaped in a label value.
  counter.metrics.push_back(Metric{.labels = {{"code", "200"}, {"path", "a\"b\\c\nd"}}, .value = 3, .exemplar = ex});
  MetricFamily hist{.name = "d_seconds", .help = "Line\nbreak \\ \"q\".", .type = MetricType::kHistogram, .metrics = {}};
  // An empty label value is still written, as path="". The count of 3 exceeds the last bucket's 2,
  // so one observation lies above the highest bound and shows up only in the +Inf bucket, which
  // the encoder adds itself.
  Metric h{.labels = {{"path", ""}}, .sample_count = 3, .sample_sum = 0.5};
  Exemplar hx = ex;
  hx.value = 0.2;
  h.buckets = {{.upper_bound = 0.1, .cumulative_count = 1, .exemplar = std::nullopt},
               {.upper_bound = 1, .cumulative_count = 2, .exemplar = hx}};
  hist.metrics.push_back(h);
  MetricFamily summary{.name = "s_bytes", .help = "S.", .type = MetricType::kSummary, .metrics = {}};
  // Without quantiles a summary comes out as just its _sum and _count lines.
  summary.metrics.push_back(Metric{.sample_count = 2, .sample_sum = -1});
  MetricFamily gauge{.name = "g", .help = "G.", .type = MetricType::kGauge, .metrics = {Metric{.value = 1.5e9}}};
  return {counter, hist, summary, gauge};
}

// Exemplars in the sample are dropped without a trace here, and the quotes in the help text stay
// bare while its newline and backslash are escaped.
TEST(Encode, TextFormatHasNoExemplars) {
  std::string out;
  Encode(Sample(), Format::kText, out);
  EXPECT_EQ(out,
            "# HELP http_requests_total Tracks the number of HTTP requests.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{code=\"200\",path=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP d_seconds Line\\nbreak \\\\ \"q\".\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{path=\"\",le=\"0.1\"} 1\n"
            "d_seconds_bucket{path=\"\",le=\"1\"} 2\n"
            "d_seconds_bucket{path=\"\",le=\"+Inf\"} 3\n"
            "d_seconds_sum{path=\"\"} 0.5\n"
            "d_seconds_count{path=\"\"} 3\n"
            "# HELP s_bytes S.\n"
            "# TYPE s_bytes summary\n"
            "s_bytes_sum -1\n"
            "s_bytes_count 2\n"
            "# HELP g G.\n"
            "# TYPE g gauge\n"
            "g 1.5e+09\n");
}

// Differs from the text format in several ways: the counter's HELP and TYPE lines lose the
// "_total" suffix that its sample line keeps, quotes in help are escaped, and values, sums and
// bucket bounds that are whole get ".0". Bucket and _count numbers remain plain integers.
TEST(Encode, OpenMetricsCarriesExemplarsAndEnds) {
  std::string out;
  Encode(Sample(), Format::kOpenMetrics, out);
  EXPECT_EQ(out,
            "# HELP http_requests Tracks the number of HTTP requests.\n"
            "# TYPE http_requests counter\n"
            "http_requests_total{code=\"200\",path=\"a\\\"b\\\\c\\nd\"} 3.0 # {traceID=\"0af7651916cd43dd8448eb211c80319c\"} 1.0 1.5e+09\n"
            "# HELP d_seconds Line\\nbreak \\\\ \\\"q\\\".\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{path=\"\",le=\"0.1\"} 1\n"
            "d_seconds_bucket{path=\"\",le=\"1.0\"} 2 # {traceID=\"0af7651916cd43dd8448eb211c80319c\"} 0.2 1.5e+09\n"
            "d_seconds_bucket{path=\"\",le=\"+Inf\"} 3\n"
            "d_seconds_sum{path=\"\"} 0.5\n"
            "d_seconds_count{path=\"\"} 3\n"
            "# HELP s_bytes S.\n"
            "# TYPE s_bytes summary\n"
            "s_bytes_sum -1.0\n"
            "s_bytes_count 2\n"
            "# HELP g G.\n"
            "# TYPE g gauge\n"
            "g 1.5e+09\n"
            "# EOF\n");
}

TEST(Negotiate, PicksByQualityAndVersion) {
  struct Case {
    const char* accept;
    Format want;
  };
  // An unsupported version (2.0.0) or q=0 rules OpenMetrics out, leaving text as the fallback.
  // Quality decides, not position: 0.9 for text beats 0.5 for OpenMetrics. Types that are not
  // known, such as the protobuf one, are passed over even when they have the highest quality.
  const Case cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"text/plain", Format::kText},
      {"application/openmetrics-text", Format::kOpenMetrics},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", Format::kOpenMetrics},
      {"application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics},
      {"text/plain;version=0.0.4;q=0.9,application/openmetrics-text;version=1.0.0;q=0.5", Format::kText},
      {"application/openmetrics-text;version=2.0.0", Format::kText},
      {"application/openmetrics-text;q=0", Format::kText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
       "application/openmetrics-text;version=1.0.0;q=0.8", Format::kOpenMetrics},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(Negotiate(c.accept), c.want);
  }
}

}  // namespace
}  // namespace platform::metrics
