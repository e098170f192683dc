/*
 * Checks that StartServerSpan joins the caller's trace when the headers carry a valid traceparent,
 * and otherwise puts the span under the one already in the context. It also checks how
 * EndServerSpan turns an HTTP status into a span status. The fixture sets the process-wide
 * provider and propagator before a test and resets them after it, since neither is passed to the
 * functions under test.
 */
#include "platform/trace/server_span.h"

#include <gtest/gtest.h>

#include "platform/trace/baggage.h"
#include "platform/trace/context.h"
#include "platform/trace/propagation.h"
#include "platform/trace/tracer_provider.h"

namespace platform::trace {
namespace {

// Installs a recording provider and the W3C propagators for one test.
class ServerSpanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empty options select ParentBased(AlwaysOn()), so root spans record and child spans follow
    // the flag of their parent.
    SetTracerProvider(TracerProvider::New({}));
    SetTextMapPropagator(CompositePropagator({TraceContextPropagator(), BaggagePropagator()}));
  }
  void TearDown() override {
    // Null puts a Noop provider back, so a later test does not record by accident.
    SetTracerProvider(nullptr);
    SetTextMapPropagator(nullptr);
  }
};

TEST_F(ServerSpanTest, ContinuesTraceOfValidTraceparent) {
  auto [run_ctx, run] = GetTracer("cmd").Start(Background(), "Run");
  MapCarrier headers({{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
                      {"baggage", "k=v"}});
  // run_ctx already holds the local span run, so the trace id below shows that a valid remote
  // parent wins over it.
  auto [ctx, span] = StartServerSpan(run_ctx, "r7-office", "POST", "/api/v1/load-data", headers);
  EXPECT_EQ(TraceIdHex(ctx), "4bf92f3577b34da6a3ce929d0e0e4736");
  // A span keeps its parent only when it records, so this check depends on the 01 flag in the
  // header.
  EXPECT_EQ(span->Parent().span_id.Hex(), "00f067aa0ba902b7");
  EXPECT_TRUE(span->Parent().remote);
  EXPECT_TRUE(span->GetSpanContext().IsSampled());
  EXPECT_EQ(BaggageFromContext(ctx).Member("k")->value, "v");
  EXPECT_EQ(span->Name(), "/api/v1/load-data");
  EXPECT_EQ(span->Kind(), SpanKind::kServer);
  EXPECT_EQ(SpanFromContext(ctx), span);

  // A caller that did not sample keeps its trace id, and the span is not sampled.
  MapCarrier unsampled(
      {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00"}});
  auto [ctx2, span2] = StartServerSpan(run_ctx, "r7-office", "GET", "/x", unsampled);
  EXPECT_EQ(TraceIdHex(ctx2), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_FALSE(span2->GetSpanContext().IsSampled());
  EXPECT_FALSE(span2->IsRecording());
}

TEST_F(ServerSpanTest, WithoutTraceHeadersRequestsShareTheRunTrace) {
  auto [run_ctx, run] = GetTracer("cmd").Start(Background(), "Run");
  MapCarrier none;
  // The all-zero trace id makes the whole header invalid, so this request should behave like the
  // one with no headers.
  MapCarrier invalid({{"traceparent", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}});
  auto [ctx1, first] = StartServerSpan(run_ctx, "r7-office", "GET", "/api/health-check", none);
  auto [ctx2, second] = StartServerSpan(run_ctx, "r7-office", "POST", "", invalid);
  const std::string run_trace = run->GetSpanContext().trace_id.Hex();
  EXPECT_EQ(TraceIdHex(ctx1), run_trace);
  EXPECT_EQ(TraceIdHex(ctx2), run_trace);
  EXPECT_NE(first->GetSpanContext().span_id, second->GetSpanContext().span_id);
  EXPECT_EQ(first->Parent(), run->GetSpanContext());
  EXPECT_TRUE(first->GetSpanContext().IsSampled());
  // An empty route still gives a readable name, built from the method.
  EXPECT_EQ(second->Name(), "HTTP POST route not found");
}

TEST_F(ServerSpanTest, EndRecordsStatus) {
  struct Case {
    int status;
    StatusCode code;
  };
  // A 404 leaves the status unset while 500 and above is an error. 99 lies below the HTTP range,
  // which starts at 100, and counts as an error too.
  const Case cases[] = {{200, StatusCode::kUnset},
                        {404, StatusCode::kUnset},
                        {500, StatusCode::kError},
                        {503, StatusCode::kError},
                        {99, StatusCode::kError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case needs its own span: an ended span ignores its setters, and a status cannot go back
    // from kError to kUnset.
    auto [ctx, span] = StartServerSpan(Background(), "r7-office", "GET", "/x", MapCarrier());
    EndServerSpan(*span, c.status);
    EXPECT_TRUE(span->Ended());
    EXPECT_EQ(span->GetStatus().code, c.code);
    bool has_status = false;
    for (const auto& a : span->Attributes()) {
      // std::get throws if the attribute was stored as another type, so this also pins it to
      // std::int64_t.
      if (a.key == "http.status_code") has_status = std::get<std::int64_t>(a.value) == c.status;
    }
    EXPECT_TRUE(has_status);
  }
}

}  // namespace
}  // namespace platform::trace
