/*
 * Checks that ids survive the trip from hexadecimal text to bytes and back, that text in any other
 * form is refused, and that random ids are valid and do not repeat.
 */
#include "platform/trace/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace platform::trace {
namespace {

TEST(TraceId, HexRoundTripsLowerCaseOnly) {
  auto id = TraceId::FromHex("4bf92f3577b34da6a3ce929d0e0e4736");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->bytes[0], 0x4b);
  EXPECT_EQ(id->bytes[15], 0x36);
  EXPECT_EQ(id->Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_TRUE(id->IsValid());

  EXPECT_EQ(TraceId{}.Hex(), std::string(32, '0'));
  EXPECT_FALSE(TraceId{}.IsValid());

  // In order: upper case, one digit short, one digit too many, the right length with a non-digit
  // at the end, and empty text.
  const char* rejected[] = {"4BF92F3577B34DA6A3CE929D0E0E4736", "4bf92f3577b34da6a3ce929d0e0e473",
                            "4bf92f3577b34da6a3ce929d0e0e47360", "4bf92f3577b34da6a3ce929d0e0e473g",
                            ""};
  for (const char* hex : rejected) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(TraceId::FromHex(hex));
  }
  EXPECT_FALSE(SpanId::FromHex("00F067AA0BA902B7"));
  EXPECT_EQ(SpanId::FromHex("00f067aa0ba902b7")->Hex(), "00f067aa0ba902b7");
}

TEST(RandomIdGenerator, GivesValidDistinctIds) {
  RandomIdGenerator gen;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    TraceId t = gen.NewTraceId();
    SpanId s = gen.NewSpanId();
    ASSERT_TRUE(t.IsValid());
    ASSERT_TRUE(s.IsValid());
    seen.insert(t.Hex());
    seen.insert(s.Hex());
  }
  // Trace ids have 32 digits and span ids 16, so the two kinds cannot collide in the set; a lower
  // count means a repeat within one kind.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace platform::trace
