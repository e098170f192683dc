#include "platform/trace/baggage.h"

#include <gtest/gtest.h>

#include "platform/trace/propagation.h"

namespace platform::trace {
namespace {

TEST(Baggage, ParsesMembersPropertiesAndEscapes) {
  auto b = Baggage::Parse(
      "userId=alice ; tag ;ttl=60, serverNode = DF%2028 ,isProduction=false,userId=bob,"
      "bin=%FF");
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_EQ(b->Members().size(), 4u);
  const BaggageMember* user = b->Member("userId");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->value, "bob") << "the last of two equal keys wins";
  EXPECT_EQ(b->Member("serverNode")->value, "DF 28");
  EXPECT_EQ(b->Member("isProduction")->value, "false");
  EXPECT_EQ(b->Member("bin")->value, "\xEF\xBF\xBD") << "invalid UTF-8 becomes U+FFFD";

  auto with_props = Baggage::Parse("k=v;tag;ttl=60");
  ASSERT_TRUE(with_props);
  std::vector<BaggageProperty> want = {{"tag", std::nullopt}, {"ttl", "60"}};
  EXPECT_EQ(with_props->Member("k")->properties, want);
}

TEST(Baggage, RejectsInvalidHeadersWhole) {
  std::string too_many;
  for (int i = 0; i < 181; ++i) too_many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  const std::string rejected[] = {
      "novalue",
      "=v",
      "k y=v",          // key is not a token
      "k=a b",          // blank inside a value
      "k=\"quoted\"",   // quote is not a value octet
      "k=a%zz",         // bad escape
      "k=a%2",          // short escape
      "a=1,,b=2",       // empty member
      "k=v;bad key=1",  // property key is not a token
      "k=" + std::string(4100, 'x'),
      std::string(8200, 'k') + "=v",
      too_many,
  };
  for (const auto& header : rejected) {
    SCOPED_TRACE(header.substr(0, 40));
    EXPECT_FALSE(Baggage::Parse(header));
  }
}

// Escaping can make a parsed member longer than the limits: "%e4" becomes
// U+FFFD, "%EF%BF%BD" when printed again. Such members are left out whole,
// and what is printed parses back to what was kept.
TEST(Baggage, PrintedFormKeepsWithinTheLimits) {
  std::string grows;
  for (int i = 0; i < 1000; ++i) grows += "%e4";  // 3,000 bytes, printed 9,000
  std::string header = "a=1,big=" + grows + ",b=2";
  for (int i = 0; i < 2; ++i) header += ",w" + std::to_string(i) + "=" + std::string(1000, 'x') + "%e4";
  auto b = Baggage::Parse(header);
  ASSERT_TRUE(b) << b.error().Text();
  const std::string printed = b->String();
  auto again = Baggage::Parse(printed);
  ASSERT_TRUE(again) << again.error().Text();
  std::vector<std::string> keys;
  for (const auto& m : again->Members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "w0", "w1"}));
  EXPECT_EQ(again->Member("w1")->value, b->Member("w1")->value);
  EXPECT_EQ(again->String(), printed);

  // Members that fit one by one but not all together: those that no longer
  // fit the header are left out.
  std::string many, grown;
  for (int i = 0; i < 333; ++i) grown += "%e4";  // 999 bytes, printed 2,997
  for (int i = 0; i < 7; ++i) many += (i ? ",m" : "m") + std::to_string(i) + "=" + grown;
  auto full = Baggage::Parse(many);
  ASSERT_TRUE(full) << full.error().Text();
  const std::string out = full->String();
  EXPECT_LE(out.size(), 8192u);
  auto kept = Baggage::Parse(out);
  ASSERT_TRUE(kept) << kept.error().Text();
  keys.clear();
  for (const auto& m : kept->Members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"m0", "m1"}));
}

TEST(BaggagePropagator, ExtractAndInjectRoundTrip) {
  auto propagator = BaggagePropagator();
  Context ctx = propagator->Extract(
      Background(), MapCarrier({{"baggage", "user=J%C3%BCrgen%20M,tenant=t1;prio=high"}}));
  Baggage b = BaggageFromContext(ctx);
  EXPECT_EQ(b.Member("user")->value, "J\xC3\xBCrgen M");

  MapCarrier out;
  propagator->Inject(ctx, out);
  EXPECT_EQ(out.Get("baggage"), "user=J%C3%BCrgen%20M,tenant=t1;prio=high");
  auto again = Baggage::Parse(out.Get("baggage"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, b);

  // Values set in code are escaped where the header format needs it.
  Baggage made;
  ASSERT_FALSE(made.SetMember({"note", "50% off, \"today\"", {}}));
  EXPECT_TRUE(made.SetMember({"bad key", "v", {}}));
  MapCarrier made_out;
  propagator->Inject(ContextWithBaggage(Background(), made), made_out);
  EXPECT_EQ(made_out.Get("baggage"), "note=50%25%20off%2C%20%22today%22");
  EXPECT_EQ(Baggage::Parse(made_out.Get("baggage"))->Member("note")->value, "50% off, \"today\"");

  // An invalid header leaves the context as it was; no baggage, no header.
  Context kept = propagator->Extract(ctx, MapCarrier({{"baggage", "broken"}}));
  EXPECT_EQ(BaggageFromContext(kept), b);
  MapCarrier none;
  propagator->Inject(Background(), none);
  EXPECT_TRUE(none.Entries().empty());
}

}  // namespace
}  // namespace platform::trace
