#pragma once

// For the fuzz targets: everything a reader of a workbook does, driven over
// bytes that may be anything.

#include <string_view>

#include "platform/xlsx/workbook.h"

namespace platform::xlsx::testing {

// A budget small enough that any input costs milliseconds at most.
inline constexpr Options kFuzzBudget{.max_part_bytes = 4u << 20,
                                     .max_sheet_bytes = 8u << 20,
                                     .max_total_bytes = 16u << 20,
                                     .max_ratio = 1000,
                                     .ratio_min_bytes = 1u << 20,
                                     .max_entries = 64,
                                     .max_shared_strings = 1u << 16,
                                     .max_shared_string_bytes = 1u << 20,
                                     .max_row_bytes = 1u << 20,
                                     .max_depth = 64};

// Opens bytes under kFuzzBudget, looks up the number format of every cell
// format, lists the sheets and walks the first sheet's rows (at most
// 20,000 row numbers, since skipped numbers are walked as empty rows),
// taking each cell's stored and formatted value and the style look-ups.
// Every error simply ends the walk.
void ExerciseWorkbook(std::string_view bytes);

}  // namespace platform::xlsx::testing
