#include "tools/parse-date/parse_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tools::parse_date {
namespace {

// The point in time of a civil date and time read at offset (seconds east).
types::Time At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int nanos = 0,
               int offset = 0) {
  using namespace std::chrono;
  const auto days = sys_days{year{y} / month{mo} / day{d}}.time_since_epoch().count();
  return {days * 86400 + h * 3600 + mi * 60 + s - offset, nanos, offset};
}

TEST(ParseDate, FormatLists) {
  EXPECT_EQ(GeneralFormats().size(), 65u);
  EXPECT_EQ(MonthNameFormats().size(), 12u);
  EXPECT_EQ(GeneralFormats().front(), "YYYY-MM-DD H:mm:ss±hh:mm");
  EXPECT_EQ(GeneralFormats().back(), "H/mm/ss ±hhmm");
}

TEST(ParseDate, AcceptedTexts) {
  struct Case {
    std::string input;
    types::Time want;
    std::string format;
  };
  const types::Time zero{-62135596800, 0, 0};
  const Case cases[] = {
      {"2024-01-15T10:20:30Z", At(2024, 1, 15, 10, 20, 30), "YYYY-MM-DD H:mm:ss"},
      {"2024-01-15 10:20:30", At(2024, 1, 15, 10, 20, 30), "YYYY-MM-DD H:mm:ss"},
      {"2024-01-15 9:05:00", At(2024, 1, 15, 9, 5, 0), "YYYY-MM-DD H:mm:ss"},
      {"2024-01-15 10:20:30+03:00", At(2024, 1, 15, 10, 20, 30, 0, 10800), "YYYY-MM-DD H:mm:ss±hh:mm"},
      {"2024-01-15T10:20:30.123456789-05:30", At(2024, 1, 15, 10, 20, 30, 123456789, -19800),
       "YYYY-MM-DD H:mm:ss±hh:mm"},
      {"2024-01-15 10:20:30,5", At(2024, 1, 15, 10, 20, 30, 500000000), "YYYY-MM-DD H:mm:ss"},
      {"2024-01-15 10:20:30.1234567891", At(2024, 1, 15, 10, 20, 30, 123456789), "YYYY-MM-DD H:mm:ss"},
      {"2024-01-15 7", At(2024, 1, 15, 7), "YYYY-MM-DD H"},
      {"2024-02-29", At(2024, 2, 29), "YYYY-MM-DD"},
      {"05.03.2024", At(2024, 3, 5), "DD.MM.YYYY"},
      {"05.03.69", At(1969, 3, 5), "DD.MM.YY"},
      {"05.03.68", At(2068, 3, 5), "DD.MM.YY"},
      {"31-12-1999 23:59", At(1999, 12, 31, 23, 59), "DD-MM-YYYY H:mm"},
      {"31/12/99 23:59:58", At(1999, 12, 31, 23, 59, 58), "DD/MM/YY H:mm:ss"},
      {"2024.03.05 1:02:03", At(2024, 3, 5, 1, 2, 3), "YYYY.MM.DD H:mm:ss"},
      {"2024/03/05", At(2024, 3, 5), "YYYY/MM/DD"},
      {"12:30:45", At(0, 1, 1, 12, 30, 45), "H:mm:ss"},
      {"12:30:45+0300", At(0, 1, 1, 12, 30, 45, 0, 10800), "H:mm:ss±hhmm"},
      {"12:30:45 -03:00", At(0, 1, 1, 12, 30, 45, 0, -10800), "H:mm:ss ±hh:mm"},
      {"1-02-03", At(0, 1, 1, 1, 2, 3), "H-mm-ss"},
      {"12.30.45.25", At(0, 1, 1, 12, 30, 45, 250000000), "H.mm.ss"},
      {"12/30/45 +0100", At(0, 1, 1, 12, 30, 45, 0, 3600), "H/mm/ss ±hhmm"},
      {"05 марта 2024", At(2024, 3, 5), "DD Month YYYY"},
      {"05 МАРТА 2024", At(2024, 3, 5), "DD Month YYYY"},
      {"05 март 2024 10:20", At(2024, 3, 5, 10, 20), "DD Month YYYY H:mm"},
      {"01 мая 99", At(1999, 5, 1), "DD Month YY"},
      {"2024 Декабря 31 23:00:00", At(2024, 12, 31, 23), "YYYY Month DD H:mm:ss"},
      {"15 янв 2024", At(2024, 1, 15), "DD Month YYYY"},
      {"15 СЕНТ 2024 8", At(2024, 9, 15, 8), "DD Month YYYY H"},
      {"", zero, "YYYY-MM-DD H:mm:ss±hh:mm"},
      {"0", zero, "YYYY-MM-DD H:mm:ss±hh:mm"},
      {"0000-00-00", zero, "YYYY-MM-DD H:mm:ss±hh:mm"},
      {"00:00:00", zero, "YYYY-MM-DD H:mm:ss±hh:mm"},
      {"0000-00-00T00:00:00Z", zero, "YYYY-MM-DD H:mm:ss±hh:mm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string hint;
    auto got = Parse(c.input, &hint);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(hint, c.format);
  }
}

TEST(ParseDate, RejectedTexts) {
  const std::string cases[] = {
      "2024-1-15",            // two-digit month
      "5.03.2024",            // two-digit day
      "5 марта 2024",         // two-digit day with a month name
      "12:30",                // no format has hours and minutes alone
      "2024-02-30",           // no such day
      "2023-02-29",           // not a leap year
      "31.04.2024",           // April has 30 days
      "2024-13-01",           // month 13
      "2024-01-15 24:00:00",  // hour 24
      "2024-01-15 10:60:00",  // minute 60
      "2024-01-15 10:20:30 ", // something follows
      "2024-01-15 10:20:30.", // a point without a fraction
      "2024-01-15 123:00:00", // three-digit hour
      "05 January 2024",      // English names only after a Russian one was replaced
      "05 марта",             // no year
      "00",                   // not one of the zero texts
      "abc",
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(input);
    std::string hint = "DD.MM.YYYY";
    auto got = Parse(input, &hint);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "tools parse_date Parse failed: tools parse_date parseByFormat failed");
    EXPECT_EQ(hint, "");
  }
}

TEST(ParseDate, HintIsTriedFirstAndKeptWhenItFits) {
  // "01.02.03" fits DD.MM.YY; with the hint H.mm.ss it reads as a time.
  std::string hint = "H.mm.ss";
  auto got = Parse("01.02.03", &hint);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, At(0, 1, 1, 1, 2, 3));
  EXPECT_EQ(hint, "H.mm.ss");

  // A hint naming a month-name format reads English names in any case.
  hint = "DD Month YYYY";
  got = Parse("05 JANUARY 2024", &hint);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, At(2024, 1, 5));

  // A hint that does not fit falls back to the lists and is replaced.
  hint = "H:mm:ss";
  got = Parse("05.03.2024", &hint);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(hint, "DD.MM.YYYY");

  // Without a hint the same texts parse all the same.
  EXPECT_TRUE(Parse("01.02.03").has_value());
}

}  // namespace
}  // namespace tools::parse_date
