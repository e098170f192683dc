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

}  // namespace
}  // namespace platform::strings
