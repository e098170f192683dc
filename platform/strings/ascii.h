#pragma once

// ASCII letter case, the same in every locale: protocol tokens (header and
// member names, methods, host names, setting values) are ASCII, and their
// case must not depend on the process's locale as std::tolower's does.

#include <string>
#include <string_view>

namespace platform::strings {

// c made small when it is an ASCII capital letter; any other byte as it is.
constexpr char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// c made a capital when it is an ASCII small letter; any other byte as it is.
constexpr char UpperASCII(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The value of a hexadecimal digit in either case; -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reports whether a and b are equal when ASCII letters are compared without
// regard to case (header names, JSON member names).
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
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
