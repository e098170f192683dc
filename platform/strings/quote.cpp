/*
 * Builds the quoted text in one pass: runs of printable ASCII are copied whole, and anything else
 * is decoded one sequence at a time and then escaped or copied. Each turn of the loop removes at
 * least one byte from the front of text, so it ends on malformed input too.
 */
#include "platform/strings/quote.h"

#include <fmt/format.h>

#include <cstdint>

namespace platform::strings {
namespace {

// Decodes the UTF-8 sequence at the start of s. Returns its length and sets
// *rune, or returns 0 when the bytes are not a valid, shortest encoding.
std::size_t DecodeRune(std::string_view s, char32_t* rune) {
  // Reads s[0] unchecked: s must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t r;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // Indexed by len. The bytes C0 AF give r = 0x2F with len 2, below the minimum 0x80, so this
  // overlong form is refused.
  static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMinForLength[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Expects r of 0x80 or above; ASCII is sorted out by the caller.
bool IsPrintableNonAscii(char32_t r) {
  if (r >= 0x80 && r <= 0x9F) return false;
  return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    // Printable ASCII other than the quote and the backslash goes as it is,
    // a run at a time.
    std::size_t plain = 0;
    // Bytes of 0x80 and above end the run whether char is signed (negative, below 0x20) or
    // unsigned (above 0x7F).
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '"' &&
           text[plain] != '\\') {
      ++plain;
    }
    if (plain > 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    char32_t r = 0;
    const std::size_t len = DecodeRune(text, &r);
    // Only one byte is dropped, so decoding resumes at the very next one: C0 AF comes out as
    // \xc0\xaf.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(r));
        } else if (r < 0x80 || IsPrintableNonAscii(r)) {
          out.append(text.substr(0, len));
        } else {
          // Four digits are enough, since the largest code point that gets here is U+FEFF.
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace platform::strings
