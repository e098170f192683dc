/*
 * Feeds one unsorted JSON tree to both encoders and compares the complete output, so a change in
 * order, indentation, quoting or final line feed shows up. The NaN case builds its tree by hand,
 * since JSON text cannot hold such a value.
 */
#include "platform/config/encode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/json/value.h"

namespace platform::config {
namespace {

const char kTree[] =
    R"({"b":{"z":"5672","a":"","m":"******"},"B":true,"a":[1,"x"],"e":{},"f":1.5,"s":"<tag> & x"})";

TEST(EncodeJSON, SortsKeysAndIndents) {
  EXPECT_EQ(*EncodeJSON(*json::Parse(kTree), 4),
            "{\n"
            "    \"B\": true,\n"
            "    \"a\": [\n"
            "        1,\n"
            "        \"x\"\n"
            "    ],\n"
            "    \"b\": {\n"
            "        \"a\": \"\",\n"
            "        \"m\": \"******\",\n"
            "        \"z\": \"5672\"\n"
            "    },\n"
            "    \"e\": {},\n"
            "    \"f\": 1.5,\n"
            "    \"s\": \"\\u003ctag\\u003e \\u0026 x\"\n"
            "}");
  EXPECT_FALSE(EncodeJSON(Value(Object{{"x", Value(std::nan(""))}}), 4).has_value());
}

TEST(EncodeYAML, BlockFormSortedAndQuotedWhereNeeded) {
  // In YAML a leading `*` marks an alias, so the text of stars must be quoted, while `<tag> & x`
  // can stay plain.
  EXPECT_EQ(*EncodeYAML(*json::Parse(kTree)),
            "B: true\n"
            "a:\n"
            "  - 1\n"
            "  - x\n"
            "b:\n"
            "  a: \"\"\n"
            "  m: \"******\"\n"
            "  z: \"5672\"\n"
            "e: {}\n"
            "f: 1.5\n"
            "s: <tag> & x");
}

}  // namespace
}  // namespace platform::config
