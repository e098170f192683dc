/*
 * Checks how environment variables and the service's own values combine in a new tracer provider,
 * and that InitTracer installs a provider and propagators that work together. The variables come
 * from maps, not the process, except in the InitTracer test. The version and the installed globals
 * are process-wide, so the tests put them back.
 */
#include "connector/internal/tools/tracer/tracer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/testing/capture_fd.h"
#include "platform/trace/context.h"
#include "platform/trace/propagation.h"
#include "tools/version.h"

namespace tracer {
namespace {

using namespace platform::trace;

TEST(NewTracerProvider, ServiceResourceWinsOverEnvironment) {
  // An empty version brings out the fallback "1.0.0", which must beat the 9 from the environment;
  // deployment.environment has no rival and survives the merge.
  tools::SetVersion("");
  auto provider = NewTracerProvider(
      EnvFromMap({{"OTEL_SERVICE_NAME", "other"},
                  {"OTEL_RESOURCE_ATTRIBUTES", "service.version=9,deployment.environment=test"}}));
  const Resource& r = provider->GetResource();
  EXPECT_EQ(*r.Find("service.name"), "r7-office");
  EXPECT_EQ(*r.Find("service.version"), "1.0.0");
  EXPECT_EQ(*r.Find("deployment.environment"), "test");
  EXPECT_EQ(*r.Find("telemetry.sdk.name"), "opentelemetry");
  EXPECT_THAT(provider->GetSampler().Description(),
              ::testing::StartsWith("ParentBased{root:AlwaysOnSampler"));

  tools::SetVersion("2.5.1");
  EXPECT_EQ(*NewTracerProvider(EnvFromMap({}))->GetResource().Find("service.version"), "2.5.1");
  tools::SetVersion("");
}

TEST(NewTracerProvider, SamplerVariablesApplyAndProblemsAreReported) {
  EXPECT_EQ(NewTracerProvider(EnvFromMap({{"OTEL_TRACES_SAMPLER", "always_off"}}))
                ->GetSampler()
                .Description(),
            "AlwaysOffSampler");

  // Captures the descriptor itself, since the report goes through the logger. Restore comes before
  // the checks so that their own output is not swallowed.
  platform::testing::CaptureFd err(STDERR_FILENO);
  auto provider = NewTracerProvider(EnvFromMap({{"OTEL_TRACES_SAMPLER", "nonsense"}}));
  err.Restore();
  EXPECT_THAT(provider->GetSampler().Description(), ::testing::StartsWith("ParentBased{"));
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("unsupported sampler"));
}

TEST(InitTracer, InstallsProviderAndW3CPropagators) {
  InitTracer();
  EXPECT_EQ(*GetTracerProvider()->GetResource().Find("service.name"), "r7-office");
  EXPECT_THAT(GetTextMapPropagator()->Fields(),
              ::testing::ElementsAre("traceparent", "tracestate", "baggage"));

  // The run span starts a trace that outbound headers carry on.
  auto [run_ctx, run] = GetTracer("cmd").Start(platform::Background(), "Run");
  EXPECT_TRUE(run->IsRecording());
  EXPECT_EQ(run->Name(), "Run");
  MapCarrier out;
  GetTextMapPropagator()->Inject(run_ctx, out);
  // The header is version, trace id, span id and flags; the final 01 marks the span as sampled, in
  // line with IsRecording above.
  EXPECT_EQ(out.Get("traceparent"), "00-" + run->GetSpanContext().trace_id.Hex() + "-" +
                                        run->GetSpanContext().span_id.Hex() + "-01");
  run->End();

  // Removes the globals so that later tests do not inherit this provider.
  SetTracerProvider(nullptr);
  SetTextMapPropagator(nullptr);
}

}  // namespace
}  // namespace tracer
