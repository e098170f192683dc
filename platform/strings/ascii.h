#pragma once

// ASCII character classes and letter case, the same in every locale:
// protocol tokens (header and member names, methods, host names, setting
// values) and the numbers and dates of data files are ASCII, and reading
// them must not depend on the process's locale as std::isdigit's and
// std::tolower's answers do.

#include <string>
#include <string_view>

namespace platform::strings {

// Reports whether c is a decimal digit 0 to 9.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reports whether c is an ASCII small letter a to z.
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Reports whether c is an ASCII capital letter A to Z.
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Reports whether c is an ASCII letter of either case.
constexpr bool IsLetter(char c) { return IsLower(c) || IsUpper(c); }

// Reports whether c is an ASCII letter or a decimal digit.
constexpr bool IsAlnum(char c) { return IsLetter(c) || IsDigit(c); }

// c made small when it is an ASCII capital letter; any other byte as it is.
constexpr char LowerASCII(char c) {
  return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// c made a capital when it is an ASCII small letter; any other byte as it is.
constexpr char UpperASCII(char c) {
  return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

// The value of a hexadecimal digit in either case; -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reports whether c is a hexadecimal digit in either case.
constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// Reports whether a and b are equal when ASCII letters are compared without
// regard to case (header names, JSON member names).
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Reports whether s begins with prefix, ASCII letters compared without
// regard to case.
constexpr bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// s with its ASCII capital letters made small; other bytes as they are.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = LowerASCII(c);
  return out;
}

// s with its ASCII small letters made capitals; other bytes as they are.
inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = UpperASCII(c);
  return out;
}

}  // namespace platform::strings
