#pragma once

// The parts of a workbook's styles that decide how numbers are shown: the
// cell formats (cellXfs), each naming a number format, and the custom
// number formats (numFmts).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::xlsx {

struct NumFmt {
  std::int64_t id = 0;
  std::string code;  // the format code as written, e.g. "dd.mm.yyyy"
};

struct CellXf {
  std::optional<std::int64_t> num_fmt_id;  // absent when the xf names none
};

class Styles {
 public:
  bool has_cell_xfs = false;    // the styles part holds a cellXfs element
  std::vector<CellXf> cell_xfs;  // indexed by a cell's style index
  std::vector<NumFmt> num_fmts;  // in file order

  // Prepares FindNumFmt's lookup over num_fmts as they are now; the
  // workbook reader calls it once it has read the styles.
  void Index() {
    by_id_.clear();
    by_id_.reserve(num_fmts.size());
    for (std::size_t i = 0; i < num_fmts.size(); ++i) by_id_.emplace_back(num_fmts[i].id, i);
    // By id, then by position: of equal ids the one first in the file
    // comes first.
    std::sort(by_id_.begin(), by_id_.end());
  }

  // The first custom format with id, or nullptr. Logarithmic once indexed;
  // a scan of num_fmts when Index() has not seen them all.
  const NumFmt* FindNumFmt(std::int64_t id) const {
    if (by_id_.size() != num_fmts.size()) {
      for (const auto& f : num_fmts) {
        if (f.id == id) return &f;
      }
      return nullptr;
    }
    const auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                                     [](const auto& entry, std::int64_t v) { return entry.first < v; });
    return it != by_id_.end() && it->first == id ? &num_fmts[it->second] : nullptr;
  }

 private:
  std::vector<std::pair<std::int64_t, std::size_t>> by_id_;  // (id, index into num_fmts) by id
};

}  // namespace platform::xlsx
