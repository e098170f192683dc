/*
 * Converts numeric values to double and looks up object members by name.
 */
#include "platform/json/value.h"

namespace platform::json {

double Value::to_double() const {
  switch (kind()) {
    case Kind::kInt:
      return static_cast<double>(as_int());
    case Kind::kUint:
      return static_cast<double>(as_uint());
    case Kind::kDouble:
      return as_double();
    default:
      // Non-numbers also give 0, so check is_number() first where that matters.
      return 0;
  }
}

const Value* Value::Find(std::string_view name) const {
  if (kind() != Kind::kObject) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == name) return &v;
  }
  return nullptr;
}
}  // namespace platform::json
