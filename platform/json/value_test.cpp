#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform::json {
namespace {

// Doubles whose nearest value a fast conversion tends to miss: long
// mantissas, halfway and near-halfway cases, the edges of the subnormal and
// finite ranges. Each must parse to what strtod (correctly rounded on glibc)
// reads, bit for bit, alone and inside a document.
TEST(Parse, DoublesAreTheNearestToTheirText) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  const char* const cases[] = {
      "-999999998.99966666",
      "999999998.999999",
      "2.2250738585072011e-308",
      "2.2250738585072012e-308",
      "9007199254740993.0",
      "9007199254740993e0",
      "0.1e-400",
      "1e23",
      "8.98846567431158e307",
      "1.7976931348623157e308",
      "1.7976931348623158e308",  // rounds down to the largest double, not to infinity
      "179769313486231580793728971405301e276",
      "4.9406564584124654e-324",
      "2.4703282292062327e-324",  // just below half the smallest subnormal: zero
      "2.4703282292062328e-324",  // just above it: the smallest subnormal
      "123456789.123456789123456789",
      "1.00000000000000011102230246251565404236316680908203125",  // halfway: to even
      "1.00000000000000011102230246251565404236316680908203126",
      "0.000000000000000000000000000000000000000001e300",
      "-0.0",
      "3.0540412e5",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const double want = std::strtod(text, nullptr);
    auto alone = Parse(text);
    ASSERT_TRUE(alone) << alone.error().Text();
    ASSERT_EQ(alone->kind(), Kind::kDouble);
    const double got = alone->as_double();
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " != " << want;

    auto inside = Parse(std::string(R"({"a":[)") + text + "]}");
    ASSERT_TRUE(inside) << inside.error().Text();
    EXPECT_EQ(inside->Find("a")->as_array().at(0).as_double(), want);
  }
}

// What the parser rejects and what it takes besides doubles, so that the
// builder behind it keeps Boost's document rules.
TEST(Parse, KeepsTheDocumentRules) {
  auto doc = Parse(" {\"a\":1,\"b\":[true,null,\"x\",18446744073709551615,-1],\"a\":2} \n");
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_EQ(doc->as_object().size(), 2u);  // the later "a" in the place of the first
  EXPECT_EQ(doc->as_object()[0].first, "a");
  EXPECT_EQ(doc->Find("a")->as_int(), 2);
  const Array& b = doc->Find("b")->as_array();
  EXPECT_TRUE(b[0].as_bool());
  EXPECT_EQ(b[1].kind(), Kind::kNull);
  EXPECT_EQ(b[2].as_string(), "x");
  EXPECT_EQ(b[3].as_uint(), 18446744073709551615u);
  EXPECT_EQ(b[4].as_int(), -1);

  for (const char* bad : {"", " ", "[1] [2]", "[1,]", "{\"a\"}", "[1", "nul", "1 x"}) {
    EXPECT_FALSE(Parse(bad)) << "\"" << bad << "\"";
  }
  EXPECT_FALSE(Parse(std::string(257, '[') + std::string(257, ']')));  // deeper than 256
  EXPECT_TRUE(Parse(std::string(256, '[') + std::string(256, ']')));
}

}  // namespace
}  // namespace platform::json
