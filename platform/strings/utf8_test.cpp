/*
 * Checks decoding against a table of valid and malformed sequences, encoding by a round trip
 * through DecodeRune, and lower-casing on several scripts.
 */
#include "platform/strings/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::strings {
namespace {

TEST(Utf8, DecodesAndRejectsInvalidForms) {
  struct Case {
    const char* name;
    std::string input;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"ascii", "A", U'A', 1},
      {"two bytes", "Я", U'Я', 2},
      {"three bytes", "€", U'€', 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"replacement char itself", "\xEF\xBF\xBD", 0xFFFD, 3},
      {"lone continuation", "\x80", kReplacementChar, 1},
      {"overlong", "\xC0\xAF", kReplacementChar, 1},
      {"overlong three", "\xE0\x80\xAF", kReplacementChar, 1},
      {"surrogate", "\xED\xA0\x80", kReplacementChar, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacementChar, 1},
      {"cut short", "\xD0", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For malformed input the expected size is 1 however many bytes the row holds.
    const DecodedRune d = DecodeRune(c.input, 0);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

TEST(Utf8, EncodesEveryRangeAndReplacesNonCharacters) {
  // One code point for each encoded length, from one byte to four.
  for (char32_t r : {char32_t{0x24}, char32_t{0x44F}, char32_t{0x20AC}, char32_t{0x10348}}) {
    std::string s;
    AppendRune(s, r);
    const DecodedRune d = DecodeRune(s, 0);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, s.size());
  }
  std::string s;
  // A surrogate and a value just past U+10FFFF each become one U+FFFD.
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, "\uFFFD\uFFFD");
}

TEST(Utf8, LowerCasesAllOfUnicodeAndKeepsInvalidBytes) {
  // The last Σ of the word becomes σ, not the final form ς, because the mapping looks at one
  // character at a time.
  EXPECT_EQ(ToLowerUnicode("ОТЧЁТ Report ΣΑΣ ÀÉ Ǆ Ꙁ 𐐀"), "отчёт report σασ àé ǆ ꙁ 𐐨");
  // The literal is split because "\xFFB" would read B as a third hexadecimal digit.
  EXPECT_EQ(ToLowerUnicode("A\xFF" "B"), "a\xFF" "b");
  EXPECT_EQ(ToLowerRune(U'İ'), U'i');
  EXPECT_EQ(ToLowerRune(U'7'), U'7');
}

}  // namespace
}  // namespace platform::strings
