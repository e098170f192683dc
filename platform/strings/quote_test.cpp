/*
 * Compares the whole output of Quote with the expected literal, one row for each kind of input.
 */
#include "platform/strings/quote.h"

#include <gtest/gtest.h>

namespace platform::strings {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string_view name, input, want;
  };
  // Most expected texts are raw strings, so their backslashes are characters of the output; the
  // inputs use ordinary escapes where they need control or invalid bytes.
  const Case cases[] = {
      {"plain", "txt", R"("txt")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {"other control", std::string_view("\x01\x7f", 2), R"("\x01\x7f")"},
      {"printable unicode", "файл", "\"файл\""},
      {"invalid utf-8", "a\xff", R"("a\xff")"},
      {"overlong encoding", "\xc0\xaf", R"("\xc0\xaf")"},
      {"line separator", "\u2028", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

}  // namespace
}  // namespace platform::strings
