/*
 * Runs the classifier at two levels. A table sends whole texts through DetectType, so each
 * expected name shows which reading wins: number first, then date or time, then plain string. A
 * second test calls ParseFloat64 directly, where no currency sign is dropped and no comma
 * replaced, and compares the values themselves as well as the rejections.
 */
#include "tools/remote/plugin-client/detect_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tools::plugin_client {
namespace {

TEST(DetectType, Table) {
  struct Case {
    std::string input;
    std::string_view want;
  };
  // A text reaches the date formats only after it has failed as a number. "1,234.5" becomes
  // "1.234.5", which has two points and is no number, and as no date format reads it either, it
  // ends as a string.
  const Case cases[] = {
      {"0", kTypeInt64},
      {"-42", kTypeInt64},
      {"+7", kTypeInt64},
      {"9223372036854775807", kTypeInt64},
      {"9223372036854775808", kTypeFloat64},  // beyond 64 bits
      {"-9223372036854775809", kTypeFloat64},
      {"100₽", kTypeInt64},
      {"$100", kTypeInt64},
      {"1,5", kTypeFloat64},
      {"12,50€", kTypeFloat64},
      {"12,50 €", kTypeString},  // the blank stays
      {"$1 200", kTypeString},
      {"1,234.5", kTypeString},
      {"1.5e10", kTypeFloat64},
      {".5", kTypeFloat64},
      {"5.", kTypeFloat64},
      {"1E-3", kTypeFloat64},
      {"NaN", kTypeFloat64},
      {"-Inf", kTypeFloat64},
      {"infinity", kTypeFloat64},
      {"0x1.8p3", kTypeFloat64},
      {"1e400", kTypeString},  // overflows
      {"1e-400", kTypeFloat64},  // underflows to zero
      {"0x10", kTypeString},   // hexadecimal needs its exponent
      {"1_000", kTypeString},
      {" 1", kTypeString},
      {"+nan", kTypeString},
      {"infin", kTypeString},
      {".", kTypeString},
      {"1e", kTypeString},
      {"", kTypeTime},
      {"2024-01-15T10:20:30Z", kTypeTime},
      {"2024-01-15 10:20:30", kTypeTime},
      {"2024-1-15", kTypeString},
      {"5.03.2024", kTypeString},
      {"05.03.2024", kTypeTime},
      {"05 марта 2024", kTypeTime},
      {"05 МАРТА 2024", kTypeTime},
      {"5 марта 2024", kTypeString},
      {"12:30:45", kTypeTime},
      {"12:30", kTypeString},
      {"0000-00-00", kTypeTime},
      {"abc", kTypeString},
  };
  for (const auto& c : cases) {
    // Names the input in a failure, since all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(DetectType(c.input), c.want);
  }
}

TEST(ParseFloat64, ValuesAndRejections) {
  EXPECT_EQ(ParseFloat64("45306.5"), 45306.5);
  EXPECT_EQ(ParseFloat64("-1"), -1.0);
  // 1 times 2 to the power of -2 is 0.25.
  EXPECT_EQ(ParseFloat64("0x1p-2"), 0.25);
  // NaN is unequal even to itself, so only isnan can check it.
  EXPECT_TRUE(std::isnan(*ParseFloat64("nAn")));
  // Infinity spelled out is a value, while a number that overflows, such as -1e309 below, is
  // rejected.
  EXPECT_EQ(ParseFloat64("+INFINITY"), HUGE_VAL);
  // No replacements here: a comma is not a decimal point.
  EXPECT_EQ(ParseFloat64("1,5"), std::nullopt);
  EXPECT_EQ(ParseFloat64("abc"), std::nullopt);
  EXPECT_EQ(ParseFloat64("-1e309"), std::nullopt);
}

}  // namespace
}  // namespace tools::plugin_client
