#pragma once

// Records about datasets as a whole: entries of a dataset list, how a load
// counts its progress, and the order of rows.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json/encode.h"

namespace tools::types {

// The unit in which a load reports its progress.
enum class ProgressType : std::int8_t {
  ProgressTypeBytes = 1,  // bytes of the source read
  ProgressTypeRows = 2,   // rows read
};

// The direction of a sort.
enum class SortOrder : std::int8_t {
  SortOrderAsc = 1,
  SortOrderDesc = 2,
};

// One entry of a dataset list.
struct ResultDatasetList {
  std::string Id;    // sent back later as the query field "id"
  std::string Name;  // display name
  std::optional<bool> Next;  // true when the entry opens onto further entries; null for a leaf

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("id", &ResultDatasetList::Id),
                           Field("name", &ResultDatasetList::Name),
                           Field("next", &ResultDatasetList::Next));
  }
};

}  // namespace tools::types
