/*
 * Scans the entered fields in order and returns a reference into the list, so the result lasts
 * only as long as the list does.
 */
#include "tools/types/field_value.h"

namespace tools::types {

const std::string& GetFieldValue(const std::vector<FieldValue>& fields, std::string_view key) {
  // Static, because a reference to it leaves the function.
  static const std::string kEmpty;
  for (const auto& f : fields) {
    if (f.Name == key) return f.Value;
  }
  return kEmpty;
}

const std::string& GetFieldValue(const FieldValues& fields, std::string_view key) {
  static const std::vector<FieldValue> kNone;
  return GetFieldValue(fields ? *fields : kNone, key);
}

}  // namespace tools::types
