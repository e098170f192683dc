/*
 * Checks the two date conversions against each other and against known answers, first from a small
 * table of edge dates and then from std::chrono over a long range.
 */
#include "platform/timefmt/civil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace platform::timefmt {
namespace {

TEST(Civil, KnownDates) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  };
  // Day -719468, 0000-03-01, is where era 0 begins in the March-based arithmetic; the row for year
  // -1 lies 61 days earlier and so exercises the rounding for negative eras.
  constexpr Case kCases[] = {
      {1970, 1, 1, 0},         {1969, 12, 31, -1},       {1899, 12, 30, -25569},
      {2000, 2, 29, 11016},    {2000, 3, 1, 11017},      {2024, 1, 15, 19737},
      {1, 1, 1, -719162},      {0, 3, 1, -719468},       {-1, 12, 31, -719529},
      {9999, 12, 31, 2932896},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
    const CivilDate back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
}

// Agrees with the standard library's calendar across 800 years, both ways.
TEST(Civil, MatchesChronoCalendar) {
  using namespace std::chrono;
  // Runs from the year 1422 to 2243 in steps of a week, about 42,900 dates.
  for (std::int64_t d = -200'000; d <= 100'000; d += 7) {
    const year_month_day ymd{sys_days{days{d}}};
    const CivilDate got = CivilFromDays(d);
    ASSERT_EQ(got.year, static_cast<int>(ymd.year())) << d;
    ASSERT_EQ(got.month, static_cast<unsigned>(ymd.month())) << d;
    ASSERT_EQ(got.day, static_cast<unsigned>(ymd.day())) << d;
    ASSERT_EQ(DaysFromCivil(got.year, got.month, got.day), d);
  }
}

}  // namespace
}  // namespace platform::timefmt
