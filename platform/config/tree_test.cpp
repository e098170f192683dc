/*
 * Checks merging, path writes and key splitting on small trees written as JSON. Expected trees are
 * parsed and encoded again just like the results, so spacing in a literal doesn't matter but the
 * spelling of names does.
 */
#include "platform/config/tree.h"

#include <gtest/gtest.h>

#include "platform/json/encode.h"
#include "platform/json/value.h"

namespace platform::config {
namespace {

// The parse result is dereferenced unchecked, so json must be valid.
Value Tree(std::string_view json) { return *json::Parse(json); }
std::string Text(const Value& tree) { return *json::Marshal(tree); }

TEST(DeepMerge, OverlayWinsPerKeyWithoutRegardToCase) {
  struct Case {
    std::string_view name, base, overlay, want;
  };
  const Case cases[] = {
      {"missing keys keep the base", R"({"http":{"host":"h","port":1}})", R"({"http":{"port":2}})",
       R"({"http":{"host":"h","port":2}})"},
      {"case of overlay ignored, base spelling kept", R"({"http":{"port":1}})", R"({"HTTP":{"Port":7}})",
       R"({"http":{"port":7}})"},
      {"unknown keys added", R"({"a":1})", R"({"b":{"c":2}})", R"({"a":1,"b":{"c":2}})"},
      {"scalar replaces a tree", R"({"a":{"b":1}})", R"({"a":5})", R"({"a":5})"},
      {"tree replaces a scalar", R"({"a":5})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {"null replaces", R"({"a":5})", R"({"a":null})", R"({"a":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // DeepMerge changes base in place, so each row parses its own.
    Value base = Tree(c.base);
    DeepMerge(base, Tree(c.overlay));
    EXPECT_EQ(Text(base), Text(Tree(c.want)));
  }
}

TEST(SetPath, CreatesAndReplacesOnTheWay) {
  Value tree = Tree(R"({"HTTP":{"port":1},"log":"x"})");
  const std::vector<std::string> port = {"http", "port"};
  const std::vector<std::string> lvl = {"log", "lvl"};
  const std::vector<std::string> deep = {"a", "b", "c"};
  // Finds HTTP despite the case and replaces the number 1 with the string "7".
  SetPath(tree, port, Value("7"));
  // log holds the scalar "x", which gives way to a new tree.
  SetPath(tree, lvl, Value("5"));
  SetPath(tree, deep, Value(true));
  EXPECT_EQ(Text(tree), Text(Tree(R"({"HTTP":{"port":"7"},"log":{"lvl":"5"},"a":{"b":{"c":true}}})")));
}

TEST(SplitKey, SplitsOnDots) {
  EXPECT_EQ(SplitKey("http.port"), (std::vector<std::string>{"http", "port"}));
  // Without a dot the whole key is one name, its case untouched.
  EXPECT_EQ(SplitKey("DiscoveryID"), (std::vector<std::string>{"DiscoveryID"}));
}

}  // namespace
}  // namespace platform::config
