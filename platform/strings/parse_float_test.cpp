/*
 * Checks ParseFloat against a table of accepted texts with their values, a table of refused texts,
 * and a few calls under a decimal comma locale. Each row carries its own FloatSyntax, so one text
 * can be accepted under kAll and refused under kPlain, as "inf" is.
 */
#include "platform/strings/parse_float.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <optional>
#include <string_view>

namespace platform::strings {
namespace {

constexpr FloatSyntax kPlain{};
constexpr FloatSyntax kAll{.special = true, .hex = true};

TEST(ParseFloat, Values) {
  struct Case {
    std::string_view text;
    FloatSyntax syntax;
    double want;
  };
  const Case kCases[] = {
      {"45306.5", kPlain, 45306.5},
      {"-1E3", kPlain, -1000},
      {"+1e+3", kPlain, 1000},
      {".5", kPlain, 0.5},
      {"5.", kPlain, 5},
      {"-0", kPlain, -0.0},
      {"4.9e-324", kPlain, 4.9e-324},
      {"1e-400", kPlain, 0},  // below the smallest subnormal: 0, not refused
      {"-1e-400", kAll, -0.0},
      {"1.7976931348623157e308", kPlain, 1.7976931348623157e308},
      {"0x1p-2", kAll, 0.25},
      {"-0X1.8P1", kAll, -3},
      {"0x.8p0", kAll, 0.5},
      {"0x1p-1080", kAll, 0},  // underflow of a hexadecimal float
      {"inf", kAll, HUGE_VAL},
      {"-Infinity", kAll, -HUGE_VAL},
      {"+INF", kAll, HUGE_VAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto v = ParseFloat(c.text, c.syntax);
    // Stops the test before *v would read an empty optional.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.want);
    // -0.0 == 0.0 holds, so the value check alone would let the rows "-0" and "-1e-400" pass with
    // the sign lost.
    EXPECT_EQ(std::signbit(*v), std::signbit(c.want));
  }
  // NaN is unequal to itself and so cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(ParseFloat("nAn", kAll).value()));
}

TEST(ParseFloat, Refusals) {
  struct Case {
    std::string_view text;
    FloatSyntax syntax;
  };
  // The string_view of "1.5\0" is given its length, 4, so that the NUL stays part of the text.
  // "1e999x" and "1e-999x" pair an out-of-range number with a trailing character, which must be
  // refused before the range is looked at.
  const Case kCases[] = {
      {"", kAll},          {"+", kAll},          {"-", kAll},          {".", kAll},
      {"1,5", kAll},       {" 1", kAll},         {"1 ", kAll},         {"--1", kAll},
      {"+-1", kAll},       {"1e", kAll},         {"1e+", kAll},        {"e5", kAll},
      {"1.2.3", kAll},     {"abc", kAll},        {"1e999", kAll},      {"-1e309", kAll},
      {"1.7976931348623159e308", kAll},          {"0x1p5000", kAll},   {"0x1", kAll},
      {"0x", kAll},        {"0xp1", kAll},       {"0x1.8", kAll},      {"-nan", kAll},
      {"+nan", kAll},      {"infinit", kAll},    {"1_000", kAll},      {"١", kAll},
      {"1e-999x", kAll},   {"1e999x", kAll},     {"0x1p-9999z", kAll}, {std::string_view("1.5\0", 4), kAll},
      {"inf", kPlain},     {"nan", kPlain},      {"0x1p0", kPlain},    {"infinity", kPlain},
      {"0x1p0", FloatSyntax{.special = true}},   {"inf", FloatSyntax{.hex = true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFloat(c.text, c.syntax), std::nullopt);
  }
}

// A decimal comma locale changes nothing: "." is the point, "," never.
TEST(ParseFloat, IgnoresLocale) {
  // setlocale returns null and changes nothing when a locale is not installed, hence the second
  // choice; with neither installed the checks run in the current locale.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) std::setlocale(LC_ALL, "ru_RU.UTF-8");
  EXPECT_EQ(ParseFloat("1.5"), 1.5);
  // Underflow takes the strtod path, which would follow the global locale if it were not given its
  // own.
  EXPECT_EQ(ParseFloat("1e-400"), 0.0);
  EXPECT_EQ(ParseFloat("1,5"), std::nullopt);
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace platform::strings
