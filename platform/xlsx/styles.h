#pragma once

// The parts of a workbook's styles that decide how numbers are shown: the
// cell formats (cellXfs), each naming a number format, and the custom
// number formats (numFmts).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::xlsx {

struct NumFmt {
  std::int64_t id = 0;
  std::string code;  // the format code as written, e.g. "dd.mm.yyyy"
};

struct CellXf {
  std::optional<std::int64_t> num_fmt_id;  // absent when the xf names none
};

struct Styles {
  bool has_cell_xfs = false;    // the styles part holds a cellXfs element
  std::vector<CellXf> cell_xfs;  // indexed by a cell's style index
  std::vector<NumFmt> num_fmts;  // in file order

  // The first custom format with id, or nullptr.
  const NumFmt* FindNumFmt(std::int64_t id) const {
    for (const auto& f : num_fmts) {
      if (f.id == id) return &f;
    }
    return nullptr;
  }
};

}  // namespace platform::xlsx
