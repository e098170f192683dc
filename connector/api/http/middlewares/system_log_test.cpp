/*
 * Checks formatter against whole expected lines, so a changed label, separator or field order
 * fails the test. The table covers neither optional field, each one alone and both together, plus
 * a path with a query string.
 */
#include "connector/api/http/middlewares/system_log.h"

#include <gtest/gtest.h>

namespace middlewares {
namespace {

TEST(Formatter, LineByFilledFields) {
  struct Case {
    const char* name;
    tools::middleware::LogParams p;
    const char* want;
  };
  // The error texts end in a line break that formatter keeps, so in "both" the ResponseBody part
  // starts on a second line.
  const Case cases[] = {
      {"plain", {.StatusCode = 200, .Method = "POST", .Path = "/api/v1/get-columns"},
       "incoming request | StatusCode=200 | Method=POST | Path=/api/v1/get-columns"},
      {"query kept", {.StatusCode = 200, .Method = "POST", .Path = "/api/v1/load-data?a=1"},
       "incoming request | StatusCode=200 | Method=POST | Path=/api/v1/load-data?a=1"},
      {"error", {.StatusCode = 500, .Method = "GET", .Path = "/x", .ErrorMessage = "Error #01: boom\n"},
       "incoming request | StatusCode=500 | Method=GET | Path=/x | Error=Error #01: boom\n"},
      {"body", {.StatusCode = 200, .Method = "GET", .Path = "/x", .ResponseBody = "{\"a\":1}"},
       "incoming request | StatusCode=200 | Method=GET | Path=/x | ResponseBody={\"a\":1}"},
      {"both", {.StatusCode = 200, .Method = "GET", .Path = "/x", .ErrorMessage = "Error #01: e\n", .ResponseBody = "b"},
       "incoming request | StatusCode=200 | Method=GET | Path=/x | Error=Error #01: e\n | ResponseBody=b"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatter(c.p), c.want);
  }
}

}  // namespace
}  // namespace middlewares
