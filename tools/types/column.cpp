/*
 * Turns a column's base type into its text form with one switch that returns on every path.
 */
#include "tools/types/column.h"

namespace tools::types {

std::string_view ToString(ColumnType t) {
  switch (t) {
    case ColumnType::ColumnTypeNumber:
      return "int";
    case ColumnType::ColumnTypeDate:
      return "timestamp";
    case ColumnType::ColumnTypeBoolean:
      return "bool";
    default:
      return "string";
  }
}

}  // namespace tools::types
