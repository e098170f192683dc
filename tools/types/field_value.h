#pragma once

// FieldValue: one value the user entered for a field that the plugin's
// descriptor declared; connection and query fields arrive as lists of them.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/encode.h"

namespace tools::types {

struct FieldValue {
  std::string Name;   // the field's name from the descriptor
  std::string Value;  // the entered value
  std::optional<std::vector<std::string>> MultiValue;  // the choices of a multi-value field

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("name", &FieldValue::Name), Field("value", &FieldValue::Value),
                           Field("multi_value", &FieldValue::MultiValue));
  }
};

// A list of entered fields: connection fields or query fields.
using FieldValues = std::optional<std::vector<FieldValue>>;

// The value of the first field whose name equals key exactly; the empty text
// when there is none (also for an absent list).
const std::string& GetFieldValue(const FieldValues& fields, std::string_view key);
const std::string& GetFieldValue(const std::vector<FieldValue>& fields, std::string_view key);

}  // namespace tools::types
