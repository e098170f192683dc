#pragma once

// UTF-8 helpers shared by the writer and the validator.

#include <cstddef>
#include <string_view>

namespace platform::json::internal {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and code points above
// U+10FFFF are invalid). Precondition: i < s.size().
std::size_t Utf8Length(std::string_view s, std::size_t i);

// Number of characters in s, counting each invalid byte as one character.
std::size_t RuneCount(std::string_view s);

}  // namespace platform::json::internal
