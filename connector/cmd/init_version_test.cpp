/*
 * Covers the compiled-in registry, whose r7 version must match the literal here, and two failures:
 * an absent key and malformed JSON.
 */
#include "connector/cmd/init_version.h"

#include <gtest/gtest.h>

#include "tools/version.h"

namespace cmd {
namespace {

TEST(InitVersion, EmbeddedRegistryGivesR7Version) {
  ASSERT_TRUE(initVersion().Ok());
  EXPECT_EQ(tools::Version(), "2.5.1");
}

TEST(InitVersion, FailureModes) {
  platform::Error missing = initVersionFrom(R"({"csv":{"version":"1.0","port":"1"}})", "r7");
  EXPECT_EQ(missing.Text(), "cannot find key for plugin r7 in CONNECTORS.json file");
  // An Error tests true when it holds a failure.
  EXPECT_TRUE(initVersionFrom("{not json", "r7"));
}

}  // namespace
}  // namespace cmd
