#pragma once

// The UTF-8 codec of the platform: decoding one character at a time with
// strict validity (overlong forms, surrogates and code points above U+10FFFF
// are invalid), encoding code points, and Unicode lower-casing of UTF-8 text.
// Everything here is a pure function; safe for concurrent use.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::strings {

// The replacement character written for bytes that are not valid text.
inline constexpr char32_t kReplacementChar = 0xFFFD;
// The longest UTF-8 encoding of one code point.
inline constexpr std::size_t kMaxRuneBytes = 4;

// One decoded character: its code point and the number of bytes it took.
// For bytes that are not valid UTF-8, rune is U+FFFD and size 1.
struct DecodedRune {
  char32_t rune = kReplacementChar;
  std::size_t size = 1;
  bool valid() const { return size > 1 || rune != kReplacementChar; }
};

// Decodes the character that starts at s[i]. Precondition: i < s.size().
DecodedRune DecodeRune(std::string_view s, std::size_t i);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not valid UTF-8. Precondition: i < s.size().
std::size_t ValidRuneLength(std::string_view s, std::size_t i);

// Writes the UTF-8 encoding of r into out (room for kMaxRuneBytes) and
// returns the number of bytes written. Surrogates and values above U+10FFFF
// are written as U+FFFD.
std::size_t EncodeRune(char* out, char32_t r);

// Appends the UTF-8 encoding of r to out (as EncodeRune).
void AppendRune(std::string& out, char32_t r);

// The simple (one to one) Unicode lower-case mapping of r: "Я" → "я",
// "Ё" → "ё", "Σ" → "σ", "İ" → "i"; r itself when it has none.
char32_t ToLowerRune(char32_t r);

// text with every character lower-cased by ToLowerRune. Bytes that are not
// valid UTF-8 are kept as they are, so lower-casing never loses data.
std::string ToLowerUnicode(std::string_view text);

}  // namespace platform::strings
