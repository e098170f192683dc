#pragma once

// Dates of the proleptic Gregorian calendar as day counts from 1 January
// 1970 and back, for any year a 64-bit count can hold: the arithmetic of
// serial dates in workbooks and of parsed dates, with no time zone involved.

#include <cstdint>

namespace platform::timefmt {

// A calendar date; month 1 to 12, day 1 to 31.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};

// Days from 1970-01-01 to year-month-day (negative before it). month must
// be 1 to 12 and day 1 to 31; the date is not checked otherwise, so 31 April
// counts as 1 May.
constexpr std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years counted from March, so that the leap day ends a year; eras of
  // 400 years repeat exactly.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The date of the day that lies days after 1970-01-01 (before it when
// negative). days must lie within ±2^60.
constexpr CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<std::int64_t>(yoe) + era * 400 + (out.month <= 2);
  return out;
}

}  // namespace platform::timefmt
