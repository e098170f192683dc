/*
 * Pins by table how NormalizeAddress completes a server address and how DetectBaseType maps type
 * names to column types.
 */
#include "connector/internal/r7/plugin-service/service.h"

#include <gtest/gtest.h>

namespace plugin_service {
namespace {

TEST(NormalizeAddress, Table) {
  struct Case {
    const char* in;
    const char* want;
  } const cases[] = {
      {"r7.example.com", "http://r7.example.com"},
      {"https://r7.example.com/", "https://r7.example.com"},
      {"http://r7.example.com//", "http://r7.example.com/"},
      {"HTTPS://r7.example.com", "http://HTTPS://r7.example.com"},
      {"htt", "http://htt"},
      {"", "http:/"},  // then fails to parse, before anything is sent
      {"http://h:8080/office", "http://h:8080/office"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeAddress(c.in), c.want);
  }
}

// Matching heeds case, and names without a mapping of their own, such as "bool" or "Int64", fall
// to string.
TEST(DetectBaseType, Table) {
  using tools::types::ColumnType;
  EXPECT_EQ(DetectBaseType("int64"), ColumnType::ColumnTypeNumber);
  EXPECT_EQ(DetectBaseType("float64"), ColumnType::ColumnTypeNumber);
  EXPECT_EQ(DetectBaseType("time.time"), ColumnType::ColumnTypeDate);
  EXPECT_EQ(DetectBaseType("string"), ColumnType::ColumnTypeString);
  EXPECT_EQ(DetectBaseType("bool"), ColumnType::ColumnTypeString);
  EXPECT_EQ(DetectBaseType("Int64"), ColumnType::ColumnTypeString);
}

}  // namespace
}  // namespace plugin_service
