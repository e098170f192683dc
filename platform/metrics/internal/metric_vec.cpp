/*
 * Checks a metric family's description when its MetricVec is built and aborts with a message on
 * stderr at the first problem found.
 */
#include "platform/metrics/internal/metric_vec.h"

namespace platform::metrics::internal {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void CheckDesc(const Desc& desc) {
  if (!IsValidMetricName(desc.name)) Die("\"" + desc.name + "\" is not a valid metric name");
  if (desc.help.empty()) Die(desc.name + " has no help text");
  // Constant and variable labels go through the same list, so a name used once in each is caught
  // as a duplicate. The views point into desc, which outlives them.
  std::vector<std::string_view> seen;
  auto check = [&](std::string_view label) {
    if (!IsValidLabelName(label)) Die(desc.name + ": \"" + std::string(label) + "\" is not a valid label name");
    // These names are refused only for the type that reserves them; a counter may have a label
    // "le".
    if ((desc.type == MetricType::kHistogram && label == "le") ||
        (desc.type == MetricType::kSummary && label == "quantile")) {
      Die(desc.name + ": label \"" + std::string(label) + "\" is reserved");
    }
    for (auto s : seen) {
      if (s == label) Die(desc.name + ": label \"" + std::string(label) + "\" appears twice");
    }
    seen.push_back(label);
  };
  for (const Label& l : desc.const_labels) check(l.name);
  for (const std::string& l : desc.label_names) check(l);
}

}  // namespace platform::metrics::internal
