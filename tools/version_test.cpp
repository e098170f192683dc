/*
 * Tests the fallback and a set version.
 */
#include "tools/version.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(Version, FallsBackWhileEmpty) {
  // Clears whatever an earlier call left in the shared text.
  SetVersion("");
  EXPECT_EQ(Version(), "1.0.0");
  SetVersion("2.5.1");
  EXPECT_EQ(Version(), "2.5.1");
}

}  // namespace
}  // namespace tools
