/*
 * Checks the cell reference conversions in both directions, at the edges of their ranges and on
 * malformed input.
 */
#include "platform/xlsx/cell_ref.h"

#include <gtest/gtest.h>

namespace platform::xlsx {
namespace {

TEST(CellRef, NamesFromCoordinates) {
  struct Case {
    std::int64_t column, row;
    std::string_view want;
  };
  // The columns sit where the letters roll over: 26 to 27 goes from Z to AA, 703 is the first with
  // three letters, and 16384 is the last allowed.
  constexpr Case kCases[] = {{1, 1, "A1"},       {3, 7, "C7"},           {26, 2, "Z2"},
                             {27, 2, "AA2"},     {52, 9, "AZ9"},         {703, 1, "AAA1"},
                             {16384, 1048576, "XFD1048576"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    auto name = CoordinatesToCellName(c.column, c.row);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, c.want);
    // Parsing the expected text, not the produced name, tests the parser independently of the
    // formatter.
    auto back = CellNameToCoordinates(c.want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, (CellCoordinates{c.column, c.row}));
  }
}

TEST(CellRef, RefusesOutOfRangeAndMalformed) {
  EXPECT_TRUE(Is(CoordinatesToCellName(0, 1).error(), ErrCellReference));
  EXPECT_TRUE(Is(CoordinatesToCellName(16385, 1).error(), ErrCellReference));
  EXPECT_TRUE(Is(CoordinatesToCellName(1, 1048577).error(), ErrCellReference));
  EXPECT_TRUE(Is(CoordinatesToCellName(1, 0).error(), ErrCellReference));
  // The entries reach different checks: XFE is column 16385, A1048577 is one row too far, and the
  // run of nines would overflow 64 bits if it were accumulated unchecked.
  for (std::string_view bad : {"", "A", "7", "A0", "XFE1", "A1048577", "AAAA1", "A1B", "A-1",
                               "A99999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto r = CellNameToCoordinates(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCellReference));
  }
  // Both markers are skipped and the lower-case b counts as column 2.
  EXPECT_EQ(CellNameToCoordinates("$b$12").value(), (CellCoordinates{2, 12}));
}

}  // namespace
}  // namespace platform::xlsx
