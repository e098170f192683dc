/*
 * Writes metric families in the plain text format or in OpenMetrics, and picks between them from
 * an Accept header. Encode hands each family to EncodeFamily, which appends straight to the output
 * string, and one flag carries the format down to names, escapes, numbers and exemplars. Negotiate
 * walks the ranges sorted by ParseAccept and takes the first it can serve. Families and labels are
 * written in the order given, so sorting is the caller's part.
 */
#include "platform/metrics/text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/metrics/internal/text.h"
#include "platform/strings/ascii.h"

namespace platform::metrics {
namespace {

using internal::Split;
using internal::TrimSpace;

// Backslash and newline are escaped in both modes, since a raw newline would end the line early. A
// double quote is escaped only when quote is set, as it must be inside a quoted label value.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

void AppendUint(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the buffer suffices and the result needs no check.
  // to_chars writes no closing zero, hence the append by range.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendFloat(std::string& out, double v, bool om) { out += FormatFloat(v, om); }

// Writes {a="1",b="2"[,extra="value"]}, nothing when there are no labels.
void AppendLabels(std::string& out, const Labels& labels, std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  // An empty extra_name means that there is no extra label. Histogram buckets pass "le", so they
  // get braces even when the metric has no labels.
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  auto one = [&](std::string_view name, std::string_view value) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
  };
  for (const Label& l : labels) one(l.name, l.value);
  if (!extra_name.empty()) one(extra_name, extra_value);
  out += '}';
}

void AppendExemplar(std::string& out, const std::optional<Exemplar>& e) {
  if (!e) return;
  // The braces are written even without labels, unlike in AppendLabels. A value of 0.5 at time
  // 1700000000 ends the line with 0.5 1.7e+09.
  out += " # {";
  for (std::size_t i = 0; i < e->labels.size(); ++i) {
    if (i > 0) out += ',';
    out += e->labels[i].name;
    out += "=\"";
    AppendEscaped(out, e->labels[i].value, true);
    out += '"';
  }
  out += "} ";
  AppendFloat(out, e->value, true);
  out += ' ';
  AppendFloat(out, e->timestamp, true);
}

std::string_view TypeText(MetricType t, bool om) {
  switch (t) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kSummary: return "summary";
    case MetricType::kHistogram: return "histogram";
    case MetricType::kUntyped: return om ? "unknown" : "untyped";
  }
  return "untyped";
}

void EncodeFamily(const MetricFamily& f, bool om, std::string& out) {
  // OpenMetrics names a counter family without its "_total" suffix, which
  // its samples then carry.
  std::string_view family = f.name;
  // For OpenMetrics, a counter "a_total" gets the family name "a" and keeps its sample name, while
  // a counter "a" keeps its family name and gets the sample name "a_total". In the text format
  // both stay f.name.
  std::string sample_name = f.name;
  if (om && f.type == MetricType::kCounter) {
    if (family.ends_with("_total")) {
      family.remove_suffix(6);
    } else {
      sample_name += "_total";
    }
  }
  out += "# HELP ";
  out += family;
  out += ' ';
  // Quotes in the help text are escaped only for OpenMetrics.
  AppendEscaped(out, f.help, om);
  out += "\n# TYPE ";
  out += family;
  out += ' ';
  out += TypeText(f.type, om);
  out += '\n';

  for (const Metric& m : f.metrics) {
    switch (f.type) {
      case MetricType::kCounter:
      case MetricType::kGauge:
      case MetricType::kUntyped:
        out += sample_name;
        AppendLabels(out, m.labels);
        out += ' ';
        AppendFloat(out, m.value, om);
        if (om && f.type == MetricType::kCounter) AppendExemplar(out, m.exemplar);
        out += '\n';
        break;
      case MetricType::kHistogram:
        for (const Bucket& b : m.buckets) {
          out += f.name;
          out += "_bucket";
          AppendLabels(out, m.labels, "le", FormatFloat(b.upper_bound, om));
          out += ' ';
          AppendUint(out, b.cumulative_count);
          if (om) AppendExemplar(out, b.exemplar);
          out += '\n';
        }
        // The +Inf bucket is not taken from m.buckets but written from sample_count, so it equals
        // the _count line below. A +Inf bound in m.buckets would appear twice.
        out += f.name;
        out += "_bucket";
        AppendLabels(out, m.labels, "le", "+Inf");
        out += ' ';
        AppendUint(out, m.sample_count);
        if (om) AppendExemplar(out, m.inf_exemplar);
        out += '\n';
        // A histogram ends with the same _sum and _count lines as a summary, which has no others.
        [[fallthrough]];
      case MetricType::kSummary:
        out += f.name;
        out += "_sum";
        AppendLabels(out, m.labels);
        out += ' ';
        AppendFloat(out, m.sample_sum, om);
        out += '\n';
        out += f.name;
        out += "_count";
        AppendLabels(out, m.labels);
        out += ' ';
        AppendUint(out, m.sample_count);
        out += '\n';
        break;
    }
  }
}

// One media range of an Accept header.
struct Accepted {
  std::string type;  // lower case "type/subtype"
  std::string version;
  double q = 1;
  std::size_t order = 0;
};

std::vector<Accepted> ParseAccept(std::string_view header) {
  std::vector<Accepted> out;
  for (std::string_view part : Split(header, ',')) {
    std::vector<std::string_view> params = Split(part, ';');
    Accepted a;
    // Indexing params[0] needs Split to give at least one piece, even for an empty part.
    a.type = strings::ToLower(TrimSpace(params[0]));
    a.order = out.size();
    for (std::size_t i = 1; i < params.size(); ++i) {
      std::string_view p = TrimSpace(params[i]);
      std::size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = strings::ToLower(TrimSpace(p.substr(0, eq)));
      std::string_view value = TrimSpace(p.substr(eq + 1));
      // The length test keeps a lone quote from being taken as both the opening and the closing
      // one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (key == "q") {
        // strtod needs the terminated copy, as value is a view into the header. Text that is not a
        // number gives 0, which drops the range below.
        a.q = std::strtod(std::string(value).c_str(), nullptr);
      } else if (key == "version") {
        a.version = std::string(value);
      }
    }
    // A q of 0 means that the client refuses the type, so such a range is left out and not just
    // ranked last.
    if (!a.type.empty() && a.q > 0) out.push_back(std::move(a));
  }
  // Stability keeps ranges of equal q in header order, so the one named first wins a tie.
  std::stable_sort(out.begin(), out.end(), [](const Accepted& x, const Accepted& y) { return x.q > y.q; });
  return out;
}

}  // namespace

std::string_view ContentType(Format format) {
  return format == Format::kOpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                        : "text/plain; version=0.0.4; charset=utf-8";
}

void Encode(const std::vector<MetricFamily>& families, Format format, std::string& out) {
  const bool om = format == Format::kOpenMetrics;
  for (const MetricFamily& f : families) EncodeFamily(f, om, out);
  // OpenMetrics ends with this marker, so nothing may be appended to out after it.
  if (om) out += "# EOF\n";
}

std::string FormatFloat(double v, bool open_metrics) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Negative zero also compares equal to 0 and loses its sign here.
  if (v == 0) return open_metrics ? "0.0" : "0";
  // The shortest round-trip digits, then the layout of Go's %g with the
  // exponent threshold of its shortest form, which scrapers are used to.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  const std::size_t e = sci.find('e');
  // atoi needs a terminated string and accepts the sign. 1234.5 arrives as 1.2345e+03, which gives
  // exp 3 and, once the point is removed, digits 12345.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string_view mantissa = sci.substr(0, e);
  const bool neg = mantissa.front() == '-';
  if (neg) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // The exponent form covers values below 0.0001 and from a million up: 1234567 becomes
  // 1.234567e+06 and 1000000 becomes 1e+06. OpenMetrics adds no ".0" to this form.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    // Pads the exponent to at least two digits; one of three digits is written in full.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00025 exp is -4 and digits is 25, so three zeros follow the point.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
  // All digits lie before the point: 1000 has the single digit 1 and int_digits 4, so three zeros
  // are added. 1234.5 takes the other branch and is split after its fourth digit.
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
    if (open_metrics) out += ".0";
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
  return out;
}

// The first range that can be served wins, so text/plain at q=0.9 beats OpenMetrics at q=0.5.
// Wildcards and unknown types or versions are passed over, and a header with no match, or an empty
// one, gets the text format.
Format Negotiate(std::string_view accept) {
  for (const Accepted& a : ParseAccept(accept)) {
    if (a.type == "application/openmetrics-text" &&
        (a.version.empty() || a.version == "1.0.0" || a.version == "0.0.1")) {
      return Format::kOpenMetrics;
    }
    if (a.type == "text/plain" && (a.version.empty() || a.version == "0.0.4")) return Format::kText;
  }
  return Format::kText;
}

}  // namespace platform::metrics
