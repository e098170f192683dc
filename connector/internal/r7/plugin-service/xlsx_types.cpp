/*
 * Classifies spreadsheet cells as dates or times, picks a type for each column, and turns serial
 * dates into points in time or clock text. The XlsxCellTests constructor folds the workbook's
 * styles into one byte of flags per cell format; getColumnTypes walks the rows and asks those
 * tests before it falls back on a cell's text. Conversions of text pass through NonNegativeSerial
 * first, so SerialToTime gets only finite values from 0 to below kSerialLimit, and its integer
 * casts rely on that range.
 */
#include "connector/internal/r7/plugin-service/xlsx_types.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "platform/strings/ascii.h"
#include "platform/timefmt/civil.h"
#include "platform/xlsx/cell_ref.h"
#include "tools/remote/plugin-client/detect_type.h"

namespace plugin_service {
namespace {

namespace xlsx = platform::xlsx;
using tools::types::Time;

// 30 December 1899, day 0 of the 1900 date system, in days since 1970-01-01.
constexpr std::int64_t kEpochDays = -25569;
constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
// The first serial past 31 December 9999.
constexpr double kSerialLimit = 2958466.0;

// The civil date of the Julian day number jd (Fliegel and Van Flandern, 1968).
void FliegelVanFlandern(std::int64_t jd, std::int64_t& year, std::int64_t& month, std::int64_t& day) {
  // The divisions truncate, so the steps can't be merged or reordered. For jd 2415080 (serial 61),
  // n is 68 and l drops to 0, i is 0 and l becomes 31, j is 1: day 1, month 3, year 1900.
  std::int64_t l = jd + 68569;
  const std::int64_t n = (4 * l) / 146097;
  l = l - (146097 * n + 3) / 4;
  const std::int64_t i = (4000 * (l + 1)) / 1461001;
  l = l - (1461 * i) / 4 + 31;
  const std::int64_t j = (80 * l) / 2447;
  day = l - (2447 * j) / 80;
  // Here j counts months from March as 1, so 11 and 12 are January and February of the next year:
  // l is then 1, which takes 12 off the month and adds 1 to the year.
  l = j / 11;
  month = j + 2 - 12 * l;
  year = 100 * (n - 49) + i + l;
}

// Serials of 61 or less go through the Julian date 2400000.5 + 15018 +
// serial, the time of day taken from its fraction to the microsecond.
Time EarlySerialToTime(double serial) {
  double i1 = 0, i2 = 0;
  // Whole days and fractions are summed apart to keep the precision of the time of day. Serial
  // 60.5 gives days 2415078 and fraction 1.0, which the noon shift turns into day 2415079 and 0.5:
  // 28 February 1900, 12:00.
  const double f1 = std::modf(2400000.5, &i1);
  const double f2 = std::modf(15018.0 + serial, &i2);
  double days = i1 + i2;
  double fraction = f1 + f2;
  // Julian days begin at noon.
  if (fraction > -0.5 && fraction < 0.5) {
    fraction += 0.5;
  } else if (fraction >= 0.5) {
    days += 1;
    fraction -= 0.5;
  } else {
    days -= 1;
    fraction += 1.5;
  }
  std::int64_t y = 0, m = 0, d = 0;
  FliegelVanFlandern(static_cast<std::int64_t>(days), y, m, d);
  // Adding 500 ns before the truncating division rounds to the nearest microsecond.
  auto nanos = static_cast<std::int64_t>(static_cast<double>(kNanosPerDay) * fraction + 500);
  nanos = nanos / 1000 * 1000;
  const std::int64_t seconds =
      platform::timefmt::DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 +
      nanos / 1'000'000'000;
  return Time{seconds, static_cast<std::int32_t>(nanos % 1'000'000'000), 0};
}

Time SerialToTime(double serial) {
  const auto whole = static_cast<std::int64_t>(serial);
  if (whole <= 61) return EarlySerialToTime(serial);
  // The fraction of the day with one billionth of a day added, in whole
  // nanoseconds, then rounded to the second: up past 500 ms, else down.
  const double fraction = serial - static_cast<double>(whole) + 1e-9;
  // The added billionth is 86.4 microseconds, enough to lift a time stored just short of a whole
  // second over it.
  const auto nanos = static_cast<std::int64_t>(static_cast<double>(kNanosPerDay) * fraction);
  std::int64_t seconds = (kEpochDays + whole) * 86400 + nanos / 1'000'000'000;
  // Whole milliseconds are compared, so a remainder of 500.9 ms still counts as 500 and rounds
  // down.
  if ((nanos % 1'000'000'000) / 1'000'000 > 500) ++seconds;
  return Time{seconds, 0, 0};
}

std::optional<double> NonNegativeSerial(std::string_view raw) {
  const auto v = tools::plugin_client::ParseFloat64(raw);
  // NaN needs the finite check, since it compares false with both bounds and would slip through.
  if (!v || !std::isfinite(*v) || *v < 0 || *v >= kSerialLimit) return std::nullopt;
  return v;
}

}  // namespace

XlsxCellTests::XlsxCellTests(const xlsx::Styles& styles) {
  // With flags_ left empty, FlagsOf answers 0 for every cell.
  if (!styles.has_cell_xfs) return;
  // 1. The flags of each custom format id, in one pass: a date by the first
  //    format with the id, a time by any of them.
  std::unordered_map<std::int64_t, std::uint8_t> custom;
  custom.reserve(styles.num_fmts.size());
  for (const auto& nf : styles.num_fmts) {
    // An existing entry is left alone and first is true once per id. If id 164 is listed as "h:mm"
    // and then as "dd.mm.yy", it ends up with kTime only.
    auto [at, first] = custom.try_emplace(nf.id, 0);
    if (first && nf.code.find("yy") != std::string::npos && nf.code.find("dd") != std::string::npos) {
      at->second |= kDateTime;
    }
    if (nf.code.find_first_of("hH") != std::string::npos) at->second |= kTime;
  }
  // 2. The flags of each cell format from its format id.
  flags_.reserve(styles.cell_xfs.size());
  for (const auto& xf : styles.cell_xfs) {
    std::uint8_t f = 0;
    if (xf.num_fmt_id) {
      const std::int64_t id = *xf.num_fmt_id;
      if (id == 14 || id == 15 || id == 22) f |= kDateTime;
      if (const auto at = custom.find(id); at != custom.end()) f |= at->second;
    }
    // A format without an id still gets its entry, because flags_ is indexed by the cell's style
    // number.
    flags_.push_back(f);
  }
}

std::uint8_t XlsxCellTests::FlagsOf(const xlsx::Rows& rows, std::int64_t column) const {
  if (column < 1 || column > xlsx::kMaxColumns) return 0;
  const std::uint32_t style = rows.EffectiveStyle(column);
  return style < flags_.size() ? flags_[style] : 0;
}

bool XlsxCellTests::isDateTime(const xlsx::Rows& rows, std::int64_t column) const {
  return (FlagsOf(rows, column) & kDateTime) != 0;
}

bool XlsxCellTests::isTime(const xlsx::Rows& rows, std::int64_t column) const {
  const auto cells = rows.cells();
  // Unlike isDateTime, this needs a cell present in the row, since its type is read.
  if (column < 1 || static_cast<std::size_t>(column) > cells.size()) return false;
  if (cells[static_cast<std::size_t>(column - 1)].type != xlsx::CellType::kNumber) return false;
  return (FlagsOf(rows, column) & kTime) != 0;
}

platform::Result<std::vector<std::optional<std::string_view>>> getColumnTypes(
    const platform::Context& ctx, const XlsxCellTests& tests, xlsx::Rows& rows, std::vector<std::string> names) {
  std::vector<std::optional<std::string_view>> types(names.size());
  // Counts the positions without a type; it must change together with types for the early stop to
  // be right.
  std::size_t untyped = names.size();
  for (;;) {
    TRY_ASSIGN(bool more, rows.Next(ctx), "plugin_service pluginService getColumnTypes rows.Columns failed");
    if (!more) break;
    const auto cells = rows.cells();
    while (names.size() < cells.size()) {
      names.push_back(std::to_string(names.size() + 1));
      types.emplace_back();
      ++untyped;
    }
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (types[i] || cells[i].value.empty()) continue;
      const auto column = static_cast<std::int64_t>(i + 1);
      // The date test goes first, so a format such as "dd.mm.yy h:mm" makes a time column, not a
      // string one.
      if (tests.isDateTime(rows, column)) {
        types[i] = tools::plugin_client::kTypeTime;
      } else if (tests.isTime(rows, column)) {
        types[i] = tools::plugin_client::kTypeString;
      } else {
        types[i] = tools::plugin_client::DetectType(cells[i].value);
      }
      --untyped;
    }
    // Checked after the whole row, so that columns first seen in it are counted. A column that
    // stays empty keeps the walk going to the last row.
    if (untyped == 0) break;
  }
  return types;
}

std::optional<Time> serialToTime(std::string_view raw) {
  if (auto serial = NonNegativeSerial(raw)) return SerialToTime(*serial);
  return std::nullopt;
}

tools::types::RowValue decodeStringToTime(std::string_view raw) {
  if (auto t = serialToTime(raw)) return *t;
  return std::string(raw);
}

std::string getFormattedTime(const xlsx::Workbook& book, std::string_view raw, const xlsx::Cell& cell) {
  std::string formatted = book.FormattedValue(cell);
  if (formatted != raw) return formatted;
  const auto serial = NonNegativeSerial(raw);
  if (!serial) return std::string(raw);
  const Time t = SerialToTime(*serial);
  // The remainder is negative before 1970, so a day is added and the remainder taken again: serial
  // 0.5 gives -43200, then 43200, which is noon.
  const std::int64_t of_day = ((t.unix_seconds % 86400) + 86400) % 86400;
  const std::int64_t hour = of_day / 3600;
  return fmt::format("{}:{:02}:{:02} {}", hour % 12 == 0 ? 12 : hour % 12, of_day / 60 % 60,
                     of_day % 60, hour < 12 ? "AM" : "PM");
}

}  // namespace plugin_service
