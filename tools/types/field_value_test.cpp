/*
 * Checks the lookup of entered fields by name and the texts that ToString gives for column types.
 */
#include "tools/types/field_value.h"

#include <gtest/gtest.h>

#include "tools/types/column.h"

namespace tools::types {
namespace {

TEST(GetFieldValue, FirstExactMatchElseEmpty) {
  // Two entries named login show that the first one wins, and the capital in Password shows that
  // case counts.
  const FieldValues fields = std::vector<FieldValue>{
      {"login", "first", std::nullopt}, {"Password", "p", std::nullopt}, {"login", "second", {}}};
  EXPECT_EQ(GetFieldValue(fields, "login"), "first");
  EXPECT_EQ(GetFieldValue(fields, "password"), "");
  EXPECT_EQ(GetFieldValue(fields, "missing"), "");
  EXPECT_EQ(GetFieldValue(FieldValues(), "login"), "");
}

TEST(ColumnType, ToStringNamesEveryValue) {
  EXPECT_EQ(ToString(ColumnType::ColumnTypeString), "string");
  EXPECT_EQ(ToString(ColumnType::ColumnTypeNumber), "int");
  EXPECT_EQ(ToString(ColumnType::ColumnTypeDate), "timestamp");
  EXPECT_EQ(ToString(ColumnType::ColumnTypeBoolean), "bool");
  // Numbers cast into the enum, here 7 and -1, are expected to read as "string".
  EXPECT_EQ(ToString(static_cast<ColumnType>(7)), "string");
  EXPECT_EQ(ToString(static_cast<ColumnType>(-1)), "string");
}

}  // namespace
}  // namespace tools::types
