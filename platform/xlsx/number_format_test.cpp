#include "platform/xlsx/number_format.h"

#include <gtest/gtest.h>

namespace platform::xlsx {
namespace {

std::string BuiltIn(int id, std::string_view raw) {
  return FormatNumber(raw, BuiltInNumFmt(id).value());
}

TEST(NumberFormat, BuiltIns) {
  struct Case {
    int id;
    std::string_view raw, want;
  };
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
  EXPECT_FALSE(BuiltInNumFmt(27).has_value());
  EXPECT_FALSE(BuiltInNumFmt(50).has_value());
}

TEST(NumberFormat, CustomCodes) {
  struct Case {
    std::string_view code, raw, want;
  };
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
  }
}

TEST(NumberFormat, ParseCellNumber) {
  EXPECT_EQ(ParseCellNumber("45306.5"), 45306.5);
  EXPECT_EQ(ParseCellNumber("-1E3"), -1000);
  EXPECT_EQ(ParseCellNumber(".5"), 0.5);
  for (std::string_view bad : {"", "abc", "inf", "nan", "1,5", "1e999", " 1", "--1", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCellNumber(bad).has_value());
  }
}

}  // namespace
}  // namespace platform::xlsx
