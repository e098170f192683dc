/*
 * Measures UTF-8 text in characters, using the rune check of platform/strings.
 */
#include "platform/json/internal/utf8.h"

#include "platform/strings/utf8.h"

namespace platform::json::internal {

std::size_t Utf8Length(std::string_view s, std::size_t i) {
  return strings::ValidRuneLength(s, i);
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    const std::size_t n = Utf8Length(s, i);
    // Stepping by 1 over an invalid byte keeps the loop moving.
    i += n == 0 ? 1 : n;
  }
  return count;
}

}  // namespace platform::json::internal
