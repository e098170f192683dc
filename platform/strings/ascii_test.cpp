#include "platform/strings/ascii.h"

#include <gtest/gtest.h>

#include <clocale>

namespace platform::strings {
namespace {

// Only ASCII letters change, whatever the locale: bytes of UTF-8 text and
// Latin-1 letters stay as they are.
TEST(ASCII, CaseChangesOnlyASCIILetters) {
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(ToLower("Content-TYPE: Привет \xC0\xDE"), "content-type: Привет \xC0\xDE");
  EXPECT_EQ(ToUpper("info ß \xE0"), "INFO ß \xE0");
  EXPECT_TRUE(EqualFold("Transfer-Encoding", "transfer-encoding"));
  EXPECT_FALSE(EqualFold("\xC0", "\xE0"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  std::setlocale(LC_ALL, "C");
}

// Character classes cover ASCII only: the bytes next to each range and every
// byte of 0x80 and above (UTF-8 sequences, Latin-1 letters) are outside.
TEST(ASCII, ClassesStopAtASCIIRanges) {
  std::setlocale(LC_ALL, "C.UTF-8");
  for (char c : {'0', '9', 'a', 'f', 'A', 'F'}) EXPECT_TRUE(IsHexDigit(c)) << c;
  for (char c : {'/', ':', '`', 'g', '@', 'G'}) EXPECT_FALSE(IsHexDigit(c)) << c;
  EXPECT_TRUE(IsDigit('0') && IsDigit('9') && !IsDigit('/') && !IsDigit(':'));
  EXPECT_TRUE(IsLetter('a') && IsLetter('z') && IsLetter('A') && IsLetter('Z'));
  EXPECT_FALSE(IsLetter('@') || IsLetter('[') || IsLetter('`') || IsLetter('{'));
  EXPECT_TRUE(IsLower('q') && !IsLower('Q') && IsUpper('Q') && !IsUpper('q'));
  EXPECT_TRUE(IsAlnum('7') && IsAlnum('x') && !IsAlnum('_') && !IsAlnum('-'));
  for (int b = 0x80; b < 0x100; ++b) {
    const auto c = static_cast<char>(b);
    EXPECT_FALSE(IsDigit(c) || IsHexDigit(c) || IsLetter(c) || IsAlnum(c)) << b;
  }
  EXPECT_TRUE(HasPrefixFold("GENERAL;0", "general"));
  EXPECT_FALSE(HasPrefixFold("gen", "general"));
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace platform::strings
