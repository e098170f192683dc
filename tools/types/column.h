#pragma once

// The description of one column of a dataset, and its base type.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/encode.h"

namespace tools::types {

// The base type the platform works with.
enum class ColumnType : std::int64_t {
  ColumnTypeString = 0,
  ColumnTypeNumber = 1,
  ColumnTypeDate = 2,
  ColumnTypeBoolean = 3,
};

// The text form: "int", "timestamp", "bool", and "string" for
// ColumnTypeString and every value without a name.
std::string_view ToString(ColumnType t);

// Its members have no JSON names of their own: they are written under their
// member names and read in any letter case (the platform sends "name",
// "path", "type", "baseType").
struct ColumnInfo {
  std::string Name;  // display name: the header text
  std::string Path;  // where the values are: for files the position from 0, in decimal;
                     // also the key of the column's value in every row
  std::string Type;  // detected value type: "string", "int64", "float64" or "time.time"
  ColumnType BaseType = ColumnType::ColumnTypeString;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("Name", &ColumnInfo::Name), Field("Path", &ColumnInfo::Path),
                           Field("Type", &ColumnInfo::Type),
                           Field("BaseType", &ColumnInfo::BaseType));
  }
};

}  // namespace tools::types
