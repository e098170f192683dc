#pragma once

// Test helpers: zip archives and workbooks built in memory from XML text.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::xlsx::testing {

// The bytes of a zip archive holding files (name, content) in that order,
// deflated (or stored when store is true). Stops the test program on a
// libzip failure.
std::string BuildZip(const std::vector<std::pair<std::string, std::string>>& files,
                     bool store = false);

// A minimal workbook: one sheet "Sheet1" whose <sheetData> inner XML is
// sheet_data, with the given shared strings (<si> items' inner XML) and
// styles part (empty: none).
struct MinimalBook {
  std::string sheet_data;
  std::vector<std::string> shared_strings;  // each an <si>'s inner XML; none: no part
  std::string styles;                       // the whole styles part; empty: none
  std::string sheet_prefix;                 // XML put before <sheetData> (e.g. <cols>)
};
std::string BuildMinimal(const MinimalBook& book);

// The styles part with these custom formats (id, code) and cell formats
// (each a numFmtId, or -1 for an xf without one).
std::string StylesXml(const std::vector<std::pair<int, std::string>>& num_fmts,
                      const std::vector<int>& xf_num_fmt_ids);

// Escapes text for XML character data and attribute values.
std::string XmlEscape(std::string_view text);

}  // namespace platform::xlsx::testing
