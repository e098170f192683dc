/*
 * Runs the three stamping stages in their production order over a formatter that prints the
 * record's fields, so that the tests can compare whole strings. A fixed clock makes the time
 * predictable. One test varies the context and a preset Datetime, the other makes the innermost
 * formatter fail and reads the wrapped error.
 */
#include "tools/logging/formatters/formatters.h"

#include <gtest/gtest.h>

#include "platform/log/logger.h"
#include "platform/trace/context.h"
#include "platform/trace/propagation.h"
#include "tools/authentication/authentication.h"

namespace tools::logging::formatters {
namespace {

using platform::log::Entry;

// Shows the fields it is given, or fails when told to.
class FieldsFormatter final : public platform::log::Formatter {
 public:
  explicit FieldsFormatter(bool fail = false) : fail_(fail) {}
  platform::Result<std::string> Format(Entry& e) const override {
    if (fail_) return platform::Fail(platform::Error::New("boom"));
    std::string out;
    // The expected strings depend on the data being walked in key order: "Datetime" comes first
    // because upper case sorts before lower case, then "traceId" and "userId".
    for (const auto& [k, v] : e.data) out += k + "=" + v + " ";
    return out;
  }

 private:
  const bool fail_;
};

// Stands still at 1741933613004 ms after the epoch, the very digits expected in the Datetime
// field.
const auto kClock = [] {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1741933613004));
};

// Built from the inside out: the outermost stage, WithUserId, is the one returned and the first to
// run.
std::shared_ptr<const platform::log::Formatter> Chain(bool fail = false) {
  return std::make_shared<WithUserId>(std::make_shared<WithTraceId>(
      std::make_shared<WithDatetime>(std::make_shared<FieldsFormatter>(fail), kClock)));
}

Entry Record() { return Entry(platform::log::Logger::New({})); }

TEST(Formatters, StampUserTraceAndTime) {
  // In a traceparent header the second dash-separated part is the trace id, here 4bf9...4736, and
  // it must come out unchanged as traceId.
  platform::Context ctx = platform::trace::TraceContextPropagator()->Extract(
      platform::Background(),
      platform::trace::MapCarrier(
          {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}));
  ctx = authentication::WithAuthenticationInfo(ctx, {42, "ann", false});
  Entry with_ctx = Record().WithContext(ctx);
  EXPECT_EQ(*Chain()->Format(with_ctx),
            "Datetime=1741933613004 traceId=4bf92f3577b34da6a3ce929d0e0e4736 userId=42 ");

  // No context at all: the userId is left out, while traceId is still written as zeros.
  Entry without = Record();
  EXPECT_EQ(*Chain()->Format(without),
            "Datetime=1741933613004 traceId=00000000000000000000000000000000 ");

  // A background context has neither user nor span, so it gives the same result as no context. The
  // 5 survives because WithDatetime finds the key and does not ask the clock.
  Entry dated = Record().WithContext(platform::Background()).WithField("Datetime", 5);
  EXPECT_EQ(*Chain()->Format(dated), "Datetime=5 traceId=00000000000000000000000000000000 ")
      << "a record formatted once keeps its Datetime";
}

TEST(Formatters, EachStageWrapsTheFailureInsideIt) {
  Entry e = Record();
  // "boom" is wrapped by WithDatetime first and by WithUserId last, so the text reads from the
  // outermost stage inwards.
  EXPECT_EQ(Chain(/*fail=*/true)->Format(e).error().Text(),
            "tools formatters WithUserId Format Format failed: "
            "tools formatters WithTraceId Format Format failed: "
            "tools formatters WithDatetime Format Format failed: boom");
}

}  // namespace
}  // namespace tools::logging::formatters
