/*
 * Runs the W3C trace context propagator and the TraceState parser over valid and invalid headers.
 * Extract turns headers into a context with a non-recording span that stands for the caller, and
 * Inject writes the span of a context back out. Together they must round-trip, also with a local
 * child span in between. The providers here are local to their tests, so no process-wide state is
 * changed.
 */
#include <gtest/gtest.h>

#include "platform/trace/context.h"
#include "platform/trace/propagation.h"
#include "platform/trace/tracer_provider.h"

namespace platform::trace {
namespace {

// These ids are repeated inside the literal headers below, so change them together.
constexpr const char* kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kSpanId = "00f067aa0ba902b7";

// Runs only the trace context propagator, on a context given by the test, so a result depends on
// nothing but ctx and the headers.
Context Extract(const Context& ctx, std::map<std::string, std::string, std::less<>> headers) {
  return TraceContextPropagator()->Extract(ctx, MapCarrier(std::move(headers)));
}

TEST(TraceContextPropagator, ExtractsValidTraceparent) {
  struct Case {
    const char* header;
    bool sampled;
  };
  // Only bit 0 of the flags means sampled: 02 is accepted but not sampled, and 09 (binary 1001) is
  // sampled. 09 passes because version fe is not held to the flag check of version 00. fe is 254,
  // the highest version accepted.
  const Case cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-02", false},
      // A later version may add fields; they are ignored.
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-future", true},
      {"fe-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-09", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Context ctx = Extract(Background(), {{"traceparent", c.header}});
    SpanContext sc = SpanContextFromContext(ctx);
    EXPECT_EQ(sc.trace_id.Hex(), kTraceId);
    EXPECT_EQ(sc.span_id.Hex(), kSpanId);
    EXPECT_EQ(sc.IsSampled(), c.sampled);
    EXPECT_TRUE(sc.remote);
    // The extracted span only carries the ids of the caller; it must not record, as the operation
    // runs in another process.
    EXPECT_FALSE(SpanFromContext(ctx)->IsRecording());
    EXPECT_EQ(TraceIdHex(ctx), kTraceId);
  }
}

TEST(TraceContextPropagator, IgnoresInvalidTraceparent) {
  // Each entry breaks one rule of the format. Extra characters fail through the exact part
  // lengths: in "01x" the flags part has three characters where two are required. The flags 09
  // fail here because version 00 accepts no value above 2.
  const char* cases[] = {
      "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",    // forbidden version
      "00-00000000000000000000000000000000-00f067aa0ba902b7-01",    // zero trace id
      "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",    // zero span id
      "00-4bf92f3577b34da6a3ce929d0e0e473g-00f067aa0ba902b7-01",    // not hex
      "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",    // upper-case trace id
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00F067AA0BA902B7-01",    // upper-case span id
      "0A-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",    // upper-case version
      "00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01",     // short trace id
      "00-4bf92f3577b34da6a3ce929d0e0e47366-00f067aa0ba902b7-01",   // long trace id
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b-01",     // short span id
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1",     // short flags
      "000-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",   // long version
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x",  // version 00 with more
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-09",    // version 00, unknown flags
      "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x",   // no dash after flags
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7",       // no flags
      " 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",   // leading blank
      "garbage",
  };
  // An invalid header leaves the span the context already held in charge.
  auto provider = TracerProvider::New({});
  auto [parent_ctx, parent] = provider->GetTracer("test").Start(Background(), "parent");
  for (const char* header : cases) {
    SCOPED_TRACE(header);
    // The tracestate is valid on purpose: without a usable traceparent it must have no effect.
    Context ctx = Extract(parent_ctx, {{"traceparent", header}, {"tracestate", "a=b"}});
    // Compares the span pointers, so the context must hold the very same span and not a copy with
    // equal ids.
    EXPECT_EQ(SpanFromContext(ctx), parent);
    // With no span in the context either, the trace id reads as 32 zeros.
    EXPECT_EQ(TraceIdHex(Extract(Background(), {{"traceparent", header}})), std::string(32, '0'));
  }
}

TEST(TraceContextPropagator, KeepsTraceparentWhenTracestateIsInvalid) {
  // "Upper" breaks the lower-case key rule, so the parse fails and the state stays empty while the
  // ids are kept.
  Context ctx =
      Extract(Background(), {{"traceparent", std::string("00-") + kTraceId + "-" + kSpanId + "-01"},
                             {"tracestate", "Upper=1"}});
  SpanContext sc = SpanContextFromContext(ctx);
  EXPECT_EQ(sc.trace_id.Hex(), kTraceId);
  EXPECT_TRUE(sc.state.Empty());
}

TEST(TraceContextPropagator, InjectWritesSpanOfContextAndRoundTrips) {
  MapCarrier out;
  TraceContextPropagator()->Inject(Background(), out);
  // Inject returns before it sets a header when the span context is invalid, so no all-zero
  // traceparent is sent.
  EXPECT_TRUE(out.Entries().empty()) << "no span, no headers";

  const std::string traceparent = std::string("00-") + kTraceId + "-" + kSpanId + "-01";
  const std::string tracestate = "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7";
  Context ctx = Extract(Background(), {{"traceparent", traceparent}, {"tracestate", tracestate}});
  // out is still empty after the first call, so both values read below come from this one.
  TraceContextPropagator()->Inject(ctx, out);
  EXPECT_EQ(out.Get("traceparent"), traceparent);
  EXPECT_EQ(out.Get("tracestate"), tracestate);

  // A child started here keeps the trace and the caller's sampled flag.
  auto provider = TracerProvider::New({});
  // The default sampler follows the sampled remote parent, which gives the -01 ending below. Only
  // the span id is new.
  auto [child_ctx, child] = provider->GetTracer("test").Start(ctx, "child");
  MapCarrier child_out;
  TraceContextPropagator()->Inject(child_ctx, child_out);
  EXPECT_EQ(child_out.Get("traceparent"),
            std::string("00-") + kTraceId + "-" + child->GetSpanContext().span_id.Hex() + "-01");

  // An unsampled context is still injected, with -00, so the next service sees the same trace and
  // the decision not to sample.
  Context unsampled = Extract(
      Background(), {{"traceparent", std::string("00-") + kTraceId + "-" + kSpanId + "-00"}});
  MapCarrier unsampled_out;
  TraceContextPropagator()->Inject(unsampled, unsampled_out);
  EXPECT_EQ(unsampled_out.Get("traceparent"),
            std::string("00-") + kTraceId + "-" + kSpanId + "-00");
}

TEST(TraceState, ParsesValidListsAndRejectsInvalidOnes) {
  // Blanks around a member and the empty member between the commas disappear, while the blank
  // inside "x y" belongs to the value and stays.
  auto state = TraceState::Parse(" congo=t61rcWkgMzE ,, rojo=00f067aa0ba902b7,tenant1@vendor=x y");
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->String(), "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7,tenant1@vendor=x y");
  EXPECT_TRUE(TraceState::Parse("")->Empty());

  // Builds k0=v to k32=v, 33 members and one over the limit. The trailing comma only adds an empty
  // member, which is skipped.
  std::string too_many;
  for (int i = 0; i < 33; ++i) too_many += "k" + std::to_string(i) + "=v,";
  // In "congo=a=b" the key ends at the first "=", so the value is "a=b" and fails on its own "=".
  // "verylongsystemid" has 16 characters.
  const std::string rejected[] = {
      "Congo=1",               // upper-case key
      "1abc=1",                // simple key must start with a letter
      "congo",                 // no value
      "congo=",                // empty value
      "congo=a=b",             // "=" in value
      "a@Vendor=1",            // upper-case system id
      "a@verylongsystemid=1",  // system id over 14 characters
      "congo=1,congo=2",       // duplicate key
      "congo=\x01",            // control character
      too_many,
  };
  for (const auto& s : rejected) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(TraceState::Parse(s));
  }
}

}  // namespace
}  // namespace platform::trace
