/*
 * Tests the choice of sampler from environment variables and the decisions the samplers make. The
 * first test feeds each case through EnvFromMap and compares the sampler's description, which
 * shows both its type and its settings. The others call ShouldSample through Decide, with trace
 * ids whose low bytes are chosen to fall on either side of the ratio's bound.
 */
#include "platform/trace/sampler.h"

#include <gtest/gtest.h>

#include <map>

namespace platform::trace {
namespace {

// Has to match ParentBasedSampler::Description character for character; only the root part varies
// between cases.
std::string ParentBasedOn(const std::string& root) {
  return "ParentBased{root:" + root +
         ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler,"
         "localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
}

TEST(SamplerFromEnv, ReadsStandardVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::string want;  // empty: no sampler
    bool err;
  };
  // A ratio of 1 is described as AlwaysOnSampler, which is why the cases with a missing or bad
  // argument expect that name. The bad ones differ from the missing one only in err.
  const Case cases[] = {
      {"unset", {}, "", false},
      {"always_on", {{"OTEL_TRACES_SAMPLER", "always_on"}}, "AlwaysOnSampler", false},
      {"case and blanks", {{"OTEL_TRACES_SAMPLER", " Always_Off "}}, "AlwaysOffSampler", false},
      {"ratio without arg", {{"OTEL_TRACES_SAMPLER", "traceidratio"}}, "AlwaysOnSampler", false},
      {"ratio",
       {{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.25"}},
       "TraceIDRatioBased{0.25}",
       false},
      {"ratio not a number",
       {{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "half"}},
       "AlwaysOnSampler",
       true},
      {"ratio negative",
       {{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "-0.1"}},
       "AlwaysOnSampler",
       true},
      {"ratio above one",
       {{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "1.5"}},
       "AlwaysOnSampler",
       true},
      {"parent based on",
       {{"OTEL_TRACES_SAMPLER", "parentbased_always_on"}},
       ParentBasedOn("AlwaysOnSampler"),
       false},
      {"parent based off",
       {{"OTEL_TRACES_SAMPLER", "parentbased_always_off"}},
       ParentBasedOn("AlwaysOffSampler"),
       false},
      {"parent based ratio",
       {{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.5"}},
       ParentBasedOn("TraceIDRatioBased{0.5}"),
       false},
      {"parent based bad ratio",
       {{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "x"}},
       ParentBasedOn("AlwaysOnSampler"),
       true},
      {"unknown", {{"OTEL_TRACES_SAMPLER", "jaeger_remote"}}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SamplerFromEnvResult r = SamplerFromEnv(EnvFromMap(c.vars));
    // A null sampler is compared as empty text. The unset and unknown cases both expect that, so
    // the error check below is what tells them apart.
    EXPECT_EQ(r.sampler ? r.sampler->Description() : "", c.want);
    EXPECT_EQ(static_cast<bool>(r.err), c.err);
  }
}

// Byte 0 is set so that the id stays valid when low is 0; the ratio sampler does not read that
// byte.
TraceId TraceIdEndingWith(std::uint64_t low) {
  TraceId id;
  id.bytes[0] = 1;
  // Stores low big-endian, last byte first, in the order RatioSampler reads it: 1ULL << 63 puts
  // 0x80 in byte 8 and zeros after it.
  for (int i = 15; i >= 8; --i, low >>= 8) id.bytes[i] = static_cast<std::uint8_t>(low);
  return id;
}

// Leaving parent out stands for a root span, so ParentBased asks its root sampler.
SamplingDecision Decide(const Sampler& s, TraceId id, SpanContext parent = {}) {
  return s.ShouldSample({parent, id, "span"}).decision;
}

TEST(Sampler, RatioDecidesByLowTraceIdBytes) {
  auto half = TraceIdRatioBased(0.5);
  // The low 8 bytes shifted right once are compared with fraction * 2^63.
  EXPECT_EQ(Decide(*half, TraceIdEndingWith(0)), SamplingDecision::kRecordAndSample);
  // The bound for 0.5 is 2^62. This value shifts to 2^62 - 1, the largest number still sampled.
  EXPECT_EQ(Decide(*half, TraceIdEndingWith((1ULL << 63) - 2)), SamplingDecision::kRecordAndSample);
  // Shifts to exactly 2^62; the comparison is strict, so equality drops.
  EXPECT_EQ(Decide(*half, TraceIdEndingWith(1ULL << 63)), SamplingDecision::kDrop);
  EXPECT_EQ(Decide(*half, TraceIdEndingWith(~0ULL)), SamplingDecision::kDrop);
  // Even the smallest number, 0, is not below a bound of 0, so nothing is sampled; -3 is raised to
  // the same bound.
  EXPECT_EQ(Decide(*TraceIdRatioBased(0), TraceIdEndingWith(0)), SamplingDecision::kDrop);
  EXPECT_EQ(Decide(*TraceIdRatioBased(-3), TraceIdEndingWith(0)), SamplingDecision::kDrop);
}

TEST(Sampler, ParentBasedFollowsParentAndUsesRootOtherwise) {
  SpanContext sampled{TraceIdEndingWith(7), *SpanId::FromHex("00f067aa0ba902b7"), kFlagsSampled};
  SpanContext unsampled = sampled;
  unsampled.flags = 0;
  auto on = ParentBased(AlwaysOn());
  auto off = ParentBased(AlwaysOff());
  EXPECT_EQ(Decide(*on, sampled.trace_id), SamplingDecision::kRecordAndSample);
  EXPECT_EQ(Decide(*off, sampled.trace_id), SamplingDecision::kDrop);
  // Here and in the next check the root would decide the opposite way, so a sampler that wrongly
  // asked its root would fail.
  EXPECT_EQ(Decide(*off, sampled.trace_id, sampled), SamplingDecision::kRecordAndSample);
  EXPECT_EQ(Decide(*on, sampled.trace_id, unsampled), SamplingDecision::kDrop);
  // Marking the parent as remote must not change the outcome.
  unsampled.remote = true;
  EXPECT_EQ(Decide(*on, sampled.trace_id, unsampled), SamplingDecision::kDrop);
}

}  // namespace
}  // namespace platform::trace
