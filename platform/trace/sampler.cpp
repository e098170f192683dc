/*
 * Implements the samplers and picks one from the environment. The two constant samplers are shared
 * instances, which ParentBasedSampler also uses to follow a parent's sampled flag; it asks its
 * root sampler only when there is no valid parent. SamplerFromEnv maps a name to these factories
 * and, for the ratio kinds, has RatioFromArg parse the argument. A bad ratio falls back to
 * sampling everything and is reported through the error.
 */
#include "platform/trace/sampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/strings/ascii.h"
#include "platform/trace/internal/text.h"

namespace platform::trace {
namespace {

// The constant samplers hand on the parent's trace state even when they drop, so the new span
// still carries it.
class AlwaysOnSampler final : public Sampler {
 public:
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    return {SamplingDecision::kRecordAndSample, p.parent.state};
  }
  std::string Description() const override { return "AlwaysOnSampler"; }
};

class AlwaysOffSampler final : public Sampler {
 public:
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    return {SamplingDecision::kDrop, p.parent.state};
  }
  std::string Description() const override { return "AlwaysOffSampler"; }
};

class RatioSampler final : public Sampler {
 public:
  // Expects a fraction from 0 up to 1, as TraceIdRatioBased ensures for ordinary numbers. The
  // bound is that share of 2^63: 0.25 gives 2^61, and 0 gives 0, which no id is below.
  explicit RatioSampler(double fraction)
      : fraction_(fraction),
        upper_bound_(static_cast<std::uint64_t>(fraction * static_cast<double>(1ULL << 63))) {}

  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    std::uint64_t x = 0;
    // Reads bytes 8 to 15 as one big-endian number. The shift below leaves 63 bits, the same range
    // the bound is scaled to.
    for (std::size_t i = 8; i < 16; ++i) x = x << 8 | p.trace_id.bytes[i];
    x >>= 1;
    return {x < upper_bound_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop,
            p.parent.state};
  }
  std::string Description() const override {
    return fmt::format("TraceIDRatioBased{{{}}}", fraction_);
  }

 private:
  const double fraction_;
  const std::uint64_t upper_bound_;
};

class ParentBasedSampler final : public Sampler {
 public:
  explicit ParentBasedSampler(std::shared_ptr<const Sampler> root) : root_(std::move(root)) {}

  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    // The root sampler gets the parameters unchanged and must not be null. With a valid parent it
    // is not asked at all, and remote and local parents are treated alike.
    if (!p.parent.IsValid()) return root_->ShouldSample(p);
    return p.parent.IsSampled() ? AlwaysOn()->ShouldSample(p) : AlwaysOff()->ShouldSample(p);
  }
  std::string Description() const override {
    // Doubled braces print as single ones. The parent entries are fixed text because ShouldSample
    // has no other samplers for those cases.
    return fmt::format(
        "ParentBased{{root:{},remoteParentSampled:AlwaysOnSampler,"
        "remoteParentNotSampled:AlwaysOffSampler,localParentSampled:AlwaysOnSampler,"
        "localParentNotSampled:AlwaysOffSampler}}",
        root_->Description());
  }

 private:
  const std::shared_ptr<const Sampler> root_;
};

// The ratio of OTEL_TRACES_SAMPLER_ARG; ratio 1 with an error when invalid.
std::pair<std::shared_ptr<const Sampler>, Error> RatioFromArg(
    const std::optional<std::string>& arg) {
  // Unset means ratio 1 without an error, while a variable that is set but blank fails the check
  // below.
  if (!arg) return {TraceIdRatioBased(1.0), {}};
  std::string_view text = internal::TrimSpace(*arg);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end check refuses "0.5x". It
  // also accepts "nan", which would slip through both range tests below because comparisons with
  // it are false.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || std::isnan(v)) {
    return {TraceIdRatioBased(1.0), Errorf("parsing sampler argument: invalid ratio {:?}", text)};
  }
  if (v < 0.0) return {TraceIdRatioBased(1.0), Error::New("sampler argument: negative ratio")};
  if (v > 1.0) return {TraceIdRatioBased(1.0), Error::New("sampler argument: ratio above 1")};
  return {TraceIdRatioBased(v), {}};
}

}  // namespace

std::shared_ptr<const Sampler> AlwaysOn() {
  static const auto sampler = std::make_shared<const AlwaysOnSampler>();
  return sampler;
}

std::shared_ptr<const Sampler> AlwaysOff() {
  static const auto sampler = std::make_shared<const AlwaysOffSampler>();
  return sampler;
}

std::shared_ptr<const Sampler> TraceIdRatioBased(double fraction) {
  // A full ratio returns the shared sampler, so its description reads AlwaysOnSampler. Negative
  // fractions are raised to 0 because converting a negative product to the unsigned bound would be
  // undefined.
  if (fraction >= 1) return AlwaysOn();
  return std::make_shared<const RatioSampler>(std::max(fraction, 0.0));
}

std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root) {
  return std::make_shared<const ParentBasedSampler>(std::move(root));
}

SamplerFromEnvResult SamplerFromEnv(const LookupEnv& env) {
  std::optional<std::string> name = env("OTEL_TRACES_SAMPLER");
  if (!name) return {};
  const std::string kind = strings::ToLower(internal::TrimSpace(*name));
  if (kind == "always_on") return {AlwaysOn(), {}};
  if (kind == "always_off") return {AlwaysOff(), {}};
  if (kind == "parentbased_always_on") return {ParentBased(AlwaysOn()), {}};
  if (kind == "parentbased_always_off") return {ParentBased(AlwaysOff()), {}};
  if (kind == "traceidratio" || kind == "parentbased_traceidratio") {
    auto [ratio, err] = RatioFromArg(env("OTEL_TRACES_SAMPLER_ARG"));
    // Only the sampler is wrapped; the error stays as it was, so a bad ratio gives ParentBased
    // over AlwaysOn plus the error.
    if (kind == "parentbased_traceidratio") ratio = ParentBased(std::move(ratio));
    return {std::move(ratio), std::move(err)};
  }
  // A variable that is set but blank also ends here, with an empty kind, and so gives an error
  // where an unset one gives none.
  return {nullptr, Errorf("unsupported sampler: {:?}", kind)};
}

}  // namespace platform::trace
