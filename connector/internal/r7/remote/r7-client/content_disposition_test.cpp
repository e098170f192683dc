/*
 * Runs ParseMediaType over two tables, one of values that parse and one of values that fail. The
 * first compares only the filename parameter, the second the exact error text.
 */
#include "connector/internal/r7/remote/r7-client/content_disposition.h"

#include <gtest/gtest.h>

#include <optional>

namespace r7_client {
namespace {

TEST(ParseMediaType, Dispositions) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::string> filename;  // nullopt: no filename parameter
  } const cases[] = {
      {"plain", "attachment; filename=report.csv", "report.csv"},
      {"quoted with escapes", R"(attachment; filename="a \"b\".csv")", "a \"b\".csv"},
      {"extended UTF-8 wins", "attachment; filename=\"_.xlsx\"; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.xlsx",
       "отчёт.xlsx"},
      {"extended before plain", "attachment; filename*=utf-8''a%20b.csv; filename=x.csv", "a b.csv"},
      {"extended US-ASCII", "attachment; FILENAME*=us-ascii'en'x.txt", "x.txt"},
      {"other charset ignored", "attachment; filename=x.csv; filename*=iso-8859-1''y.csv", "x.csv"},
      {"no parameters", "Attachment", std::nullopt},
      {"trailing semicolon", "inline; filename=a.csv;", "a.csv"},
  };
  // The trace names the case in a failure message. A failed ASSERT returns from the test, so the
  // cases after it do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMediaType(c.value);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    auto it = got->params.find("filename");
    // A missing parameter becomes nullopt, which keeps it distinct from a filename that is present
    // but empty.
    EXPECT_EQ(it == got->params.end() ? std::nullopt : std::optional(it->second), c.filename);
  }
}

// The failures come from different stages: the first two stop at the empty type, "filename" lacks
// its equals sign, the open quote runs to the end of the input, and the second filename is already
// in the map.
TEST(ParseMediaType, Rejects) {
  struct Case {
    const char* value;
    const char* error;
  } const cases[] = {
      {"", "mime: no media type"},
      {"; filename=a", "mime: no media type"},
      {"attachment; filename", "mime: invalid media parameter"},
      {"attachment; filename=\"open", "mime: invalid media parameter"},
      {"attachment; filename=a; filename=b", "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseMediaType(c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace r7_client
