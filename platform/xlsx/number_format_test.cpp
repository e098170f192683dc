/*
 * Pins the text that number formats give, through FormatNumber, a compiled NumberFormat and
 * ParseCellNumber. Most tests are tables of code, stored value and expected text; the EXPECT
 * macros let a loop run on after a failure, so SCOPED_TRACE names the row. The fraction test
 * derives its expectations from a slow exhaustive search and compares the formatter's text with
 * them. The tests share no state and can run in any order.
 */
#include "platform/xlsx/number_format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::xlsx {
namespace {

// value() throws for an id without a code, so a wrong id in the table fails the test instead of
// being formatted by some default.
std::string BuiltIn(int id, std::string_view raw) {
  return FormatNumber(raw, BuiltInNumFmt(id).value());
}

TEST(NumberFormat, BuiltIns) {
  struct Case {
    int id;
    std::string_view raw, want;
  };
  // Dates and times count in days: under id 46, 1.5 is 36 hours. Under id 47, 0.000694444 days are
  // 59.99996 seconds, which round to 60.0 and must carry into the minutes: 0100.0, not 0060.0.
  // Under id 2, -0.001 rounds to zero and loses its sign.
  constexpr Case kCases[] = {
      {0, "45306", "45306"},
      {0, "0.10000000000000001", "0.1"},
      {0, "1.5", "1.5"},
      {1, "1234.5", "1235"},
      {2, "1234.567", "1234.57"},
      {2, "-0.001", "0.00"},
      {3, "1234567.8", "1,234,568"},
      {4, "-1234.5", "-1,234.50"},
      {5, "-1234", "($1,234)"},
      {7, "1234.5", "$1,234.50 "},
      {9, "0.256", "26%"},
      {10, "0.25", "25.00%"},
      {11, "12345", "1.23E+04"},
      {11, "0.000123", "1.23E-04"},
      {12, "1.5", "1 1/2"},
      {13, "0.333", "  1/3 "},
      {14, "45306", "01-15-24"},
      {15, "45306", "15-Jan-24"},
      {16, "45306", "15-Jan"},
      {17, "45306", "Jan-24"},
      {18, "45306.875", "9:00 PM"},
      {19, "0.5", "12:00:00 PM"},
      {20, "45306.5", "12:00"},
      {21, "0.000011574", "0:00:01"},
      {22, "45306.4305555556", "1/15/24 10:20"},
      {37, "-1234", "(1,234)"},
      {38, "1234", "1,234 "},
      {39, "-1234.5", "(1,234.50)"},
      {41, "1234", " 1,234 "},
      {41, "0", " - "},
      {43, "-12.5", " (12.50)"},
      {44, "0", " $-   "},
      {45, "0.0104166666666667", "15:00"},
      {46, "1.5", "36:00:00"},
      {47, "0.000694444", "0100.0"},
      {48, "12345", "12.3E+3"},
      {49, "12.5", "12.5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + std::string(c.raw));
    EXPECT_EQ(BuiltIn(c.id, c.raw), c.want);
  }
  // 27 lies within the ids left to the locale, and 50 is the first id past the last built-in one.
  EXPECT_FALSE(BuiltInNumFmt(27).has_value());
  EXPECT_FALSE(BuiltInNumFmt(50).has_value());
}

TEST(NumberFormat, CustomCodes) {
  struct Case {
    std::string_view code, raw, want;
  };
  // A comma after the last digit placeholder divides by 1000, so 25000 shows as 25K, while 999
  // fails the condition and takes the second section. A negative value in a section of its own
  // gets no sign but the one the section writes: -1.25 gives (1.3). A fixed denominator is not
  // reduced: 2.25 stays 2 2/8. Days 59 to 61 step over the 29 February that 1900 has only in this
  // date system.
  constexpr Case kCases[] = {
      {"dd.mm.yyyy", "45306", "15.01.2024"},
      {"DD.MM.YYYY", "45306", "15.01.2024"},
      {"yyyy-mm-dd hh:mm:ss", "45306.43090277778", "2024-01-15 10:20:30"},
      {"h:mm", "0.75", "18:00"},
      {"h:mm AM/PM", "0.75", "6:00 PM"},
      {"h:mm a/p", "0.25", "6:00 a"},
      {"[h]:mm", "2.25", "54:00"},
      {"[mm]:ss", "0.0423611111", "61:00"},
      {"mm:ss.00", "0.0000578704", "00:05.00"},
      {"hh:mm:ss.000", "0.5000011574", "12:00:00.100"},
      {"dddd, mmmm d, yyyy", "45306", "Monday, January 15, 2024"},
      {"ddd mmmmm", "45306", "Mon J"},
      {"[$-409]d-mmm-yy;@", "45306", "15-Jan-24"},
      {"[Red]0.00;[Blue]-0.00", "-3", "-3.00"},
      {"0.00 \"kg\"", "2.5", "2.50 kg"},
      {"#,##0.00 [$€-407]", "1234.5", "1,234.50 €"},
      {"[>=1000]#,##0,\"K\";0", "25000", "25K"},
      {"[>=1000]#,##0,\"K\";0", "999", "999"},
      {"0;-0;\"zero\"", "0", "zero"},
      {"\\+0", "5", "+5"},
      {"#.00", "0.5", ".50"},
      {"000-0000", "5551234", "555-1234"},
      {"00000", "42", "00042"},
      {"0.0#", "1.5", "1.5"},
      {"0.0?", "1.5", "1.5 "},
      {"# ?/8", "2.25", "2 2/8"},
      {"General", "7", "7"},
      {"0.0_);(0.0)", "-1.25", "(1.3)"},
      {"yyyy-mm-dd", "60", "1900-02-29"},
      {"yyyy-mm-dd", "59", "1900-02-28"},
      {"yyyy-mm-dd", "61", "1900-03-01"},
      {"yyyy-mm-dd", "1", "1900-01-01"},
      {"yyyy-mm-dd", "-1", "-1"},
      {"yyyy-mm-dd", "3000000", "3000000"},
      {"0.00", "abc", "abc"},
      {"0.00", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.code) + " " + std::string(c.raw));
    EXPECT_EQ(FormatNumber(c.raw, c.code), c.want);
    // The compiled form must agree with the one-shot call, and code() must return the text exactly
    // as passed, including the colour and locale tags that formatting ignores.
    const auto compiled = NumberFormat::Compile(c.code);
    EXPECT_EQ(compiled.code(), c.code);
    EXPECT_EQ(compiled.Format(c.raw), c.want);
  }
}

// Values at the edges of a double, and codes built to make the formatter
// loop, overflow or allocate: each gives a text at once, never an exception.
TEST(NumberFormat, ExtremeValuesAndHostileCodes) {
  struct Case {
    std::string code, raw, want;
  };
  // Some codes are built at run time, hence std::string and const where the other tables are
  // constexpr. 9.99999 rounds to 10.0, so the exponent has to rise: 1.0E+1. For -2.999 in 64ths,
  // 0.999 * 64 rounds to 64, a full unit that carries into the whole part and leaves the fraction
  // blank. The 0.0 behind 300 semicolons lies past the fourth section and must not shape the
  // result.
  const Case kCases[] = {
      // A percentage beyond the range of a double shows the stored text.
      {"0.00E+00%", "1e307", "1e307"},
      {"0%", "1.7976931348623157e308", "1.7976931348623157e308"},
      {"0.00E+00%", "1e300", "1.00E+302%"},
      // The smallest subnormal number under scientific formats.
      {std::string(BuiltInNumFmt(11).value()), "4.9e-324", "4.94E-324"},
      {std::string(BuiltInNumFmt(48).value()), "4.9e-324", "4.9E-324"},
      {"0.0E+0", "4.9e-324", "4.9E-324"},
      {"0.0E+0", "-2.2250738585072014e-308", "-2.2E-308"},
      {"0.00", "4.9e-324", "0.00"},
      {"0.00E+00", "1.7976931348623157e308", "1.80E+308"},
      {"##0.0E+0", "0.00012345", "123.5E-6"},
      {"0.0E+0", "9.99999", "1.0E+1"},
      // Too small for a double: 0.
      {"0.00", "1e-400", "0.00"},
      // Fractions of huge values and of many placeholders.
      {"# ?/??????????????", "0.3", " 3/10            "},
      {"# ?/??????????????", "3.14159265358979", "3 244252/1725033       "},
      {"?/16", "0.5", "8/16"},
      {"?/8", "1.7976931348623157e308", "1.7976931348623157e308"},
      {"# ?/64", "-2.999", "-3    "},
      // Codes far beyond a reasonable size format like General.
      {std::string(5000, '0'), "1.5", "1.5"},
      {std::string(1000, '%') + "0", "2", "2"},
      {"[" + std::string(1000, 'h') + "]", "1", std::string(998, '0') + "24"},
      {std::string(300, ';') + "0.0", "-1", "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code.substr(0, 40) + " " + c.raw);
    EXPECT_EQ(FormatNumber(c.raw, c.code), c.want);
  }
  // Fractions of a value beyond the range of 64-bit integers: all digits
  // of its whole part, no overflow.
  const std::string huge = FormatNumber("1e300", "?/?");
  // The 525 belongs to the double nearest to 1e300, so the whole part is printed exactly and not
  // filled up with zeros. The length is 301 digits plus "/1".
  EXPECT_EQ(huge.substr(0, 20), "10000000000000000525");
  EXPECT_EQ(huge.size(), 301u + 2u);
  EXPECT_TRUE(huge.ends_with("/1"));
  const std::string whole = FormatNumber("-1e300", "# ?/8");
  EXPECT_EQ(whole.substr(0, 21), "-10000000000000000525");
  // One sign, 301 digits, then the space and the three blanks that stand for the empty "?/8".
  EXPECT_EQ(whole.size(), 1u + 301u + 4u);
}

// The exhaustive search the fraction formats are measured against: every
// denominator up to max_den, a closer fraction taken only when it is closer
// by more than 1e-12.
void BruteForceFraction(double x, std::int64_t max_den, std::int64_t& num, std::int64_t& den) {
  num = 0;
  den = 1;
  // The search starts from 0/1, whose error is x itself; this needs x not to be negative. Since a
  // later fraction must be clearly closer, the smallest denominator wins: 0.5 gives 1/2, and 2/4
  // does not replace it.
  double best = x;
  for (std::int64_t q = 1; q <= max_den; ++q) {
    // Rounding x * q gives the best numerator for q, so one candidate per denominator is enough.
    const auto p = static_cast<std::int64_t>(std::llround(x * static_cast<double>(q)));
    const double err = std::fabs(x - static_cast<double>(p) / static_cast<double>(q));
    if (err < best - 1e-12) {
      best = err;
      num = p;
      den = q;
    }
  }
}

// Numerators are padded on the left and denominators on the right, which keeps the slash in place.
// The sizes are compared before subtracting because the unsigned difference would wrap for a text
// longer than n; such a text stays as it is.
std::string PadLeft(std::string s, std::size_t n) { return std::string(n > s.size() ? n - s.size() : 0, ' ') + s; }
std::string PadRight(std::string s, std::size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); }

// Fractions with one to four denominator digits agree with the exhaustive
// search, with and without a whole part.
TEST(NumberFormat, FractionsMatchExhaustiveSearch) {
  std::vector<double> values;
  // 997 is a prime below 999: three digits can show these values exactly, while one or two digits
  // must approximate.
  for (int i = 0; i < 1000; ++i) values.push_back(i / 997.0);
  std::uint64_t state = 12345;
  for (int i = 0; i < 500; ++i) {
    // A fixed seed gives the same values on each run. The shift leaves 53 bits, the precision of a
    // double, so the quotient lies in [0, 1) and the value in [0, 5).
    state = state * 6364136223846793005u + 1442695040888963407u;
    values.push_back(static_cast<double>(state >> 11) / 9007199254740992.0 * 5);
  }
  // 0.99999 is nearer to 1/1 than to 9998/9999, so it carries into the whole part even with four
  // digits; 1e-9 falls to 0/1.
  for (double v : {0.5, 0.25, 1.0 / 3, 2.0 / 3, 0.1, 0.9999, 0.99999, 1e-9, 3.14159265358979, 2.718281828459045}) {
    values.push_back(v);
  }
  for (std::size_t digits = 1; digits <= 4; ++digits) {
    const std::string q(digits, '?');
    const std::string improper = q + "/" + q;
    const std::string mixed = "0 " + q + "/" + q;
    std::int64_t max_den = 1;
    for (std::size_t i = 0; i < digits; ++i) max_den *= 10;
    --max_den;
    // With four digits each value costs two searches of 9999 steps, so only every seventh value is
    // tried.
    for (std::size_t i = 0; i < values.size(); i += digits == 4 ? 7 : 1) {
      const double v = values[i];
      char buf[32];
      // to_chars writes the shortest text that reads back as the same double, so the formatter and
      // the search work on the same number.
      const auto r = std::to_chars(buf, buf + sizeof buf, v);
      const std::string raw(buf, r.ptr);
      SCOPED_TRACE(improper + " " + raw);
      std::int64_t num = 0, den = 1;
      BruteForceFraction(v, max_den, num, den);
      EXPECT_EQ(FormatNumber(raw, improper), PadLeft(std::to_string(num), digits) + "/" +
                                                 PadRight(std::to_string(den), digits));
      auto whole = static_cast<std::int64_t>(std::floor(v));
      BruteForceFraction(v - static_cast<double>(whole), max_den, num, den);
      // A remainder that rounds to 1/1 becomes one more whole unit: 0.99999 gives whole 1 and no
      // fraction, which is then shown as blanks as wide as the fraction.
      if (num == den) ++whole, num = 0;
      const std::string want = num == 0 ? std::to_string(whole) + " " + std::string(2 * digits + 1, ' ')
                                        : std::to_string(whole) + " " + PadLeft(std::to_string(num), digits) +
                                              "/" + PadRight(std::to_string(den), digits);
      EXPECT_EQ(FormatNumber(raw, mixed), want);
    }
  }
}

TEST(NumberFormat, ParseCellNumber) {
  EXPECT_EQ(ParseCellNumber("45306.5"), 45306.5);
  EXPECT_EQ(ParseCellNumber("-1E3"), -1000);
  EXPECT_EQ(ParseCellNumber(".5"), 0.5);
  EXPECT_EQ(ParseCellNumber("1e-400"), 0.0);
  // strtod would accept several of these, such as " 1", "inf" and "0x10". Overflow is refused,
  // whereas the underflow above reads as 0.
  for (std::string_view bad : {"", "abc", "inf", "nan", "1,5", "1e999", " 1", "--1", "+-1", "0x10", "0x1p3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCellNumber(bad).has_value());
  }
}

}  // namespace
}  // namespace platform::xlsx
