#pragma once

// Lenient conversions of tree values to the types of record fields. These
// and no others are made:
//   - text to a number: decimal digits with an optional sign; the empty text
//     gives 0;
//   - text to a boolean: 1 t T TRUE true True, 0 f F FALSE false False; the
//     empty text gives false;
//   - a number to text: its decimal form; a boolean to text: "1" or "0";
//   - a number with a fraction to an integer: the fraction is dropped.
// Anything else fails (letters for a number, a number out of the field's
// range, a list or a map for a scalar), with an error naming the key and the
// value. Every scalar converts to text, so a secret held in a text field never
// reaches an error message; a section given as a scalar is reported by kind
// only.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/config/tree.h"
#include "platform/errors/error.h"

namespace platform::config {

[[nodiscard]] Result<bool> DecodeBool(const Value& v, std::string_view key);
[[nodiscard]] Result<std::string> DecodeText(const Value& v, std::string_view key);
// A signed integer of the given width in bits (8 to 64).
[[nodiscard]] Result<std::int64_t> DecodeInt(const Value& v, std::string_view key, int bits);
// An unsigned integer of the given width in bits (8 to 64); negative values
// are out of range.
[[nodiscard]] Result<std::uint64_t> DecodeUint(const Value& v, std::string_view key, int bits);
// Checks that the value of key is a tree (for a nested record).
[[nodiscard]] Error ExpectTree(const Value& v, std::string_view key);

}  // namespace platform::config
