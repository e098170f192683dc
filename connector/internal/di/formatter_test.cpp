/*
 * Checks the text built for an outbound HTTP call, first with the response body and remote address
 * unset, which leaves their labels out, then with both set.
 */
#include "connector/internal/di/formatter.h"

#include <gtest/gtest.h>

namespace di {
namespace {

TEST(Formatter, OutboundCallLine) {
  // 152300 microseconds is 152.3 milliseconds, hence Duration=152.3ms below.
  tools::remote::LogParams p{.URL = "http://h/x",
                             .Method = "GET",
                             .Status = "200 OK",
                             .StatusCode = 200,
                             .Duration = std::chrono::microseconds(152300)};
  EXPECT_EQ(formatter(p), "client request | Duration=152.3ms | Status=200 OK | Method=GET | URL=http://h/x");
  p.Response = "{}";
  p.RemoteAddr = "10.0.0.1:5";
  EXPECT_EQ(formatter(p),
            "client request | Duration=152.3ms | Status=200 OK | Method=GET | URL=http://h/x"
            " | ResponseBody={} | RemoteAddr=10.0.0.1:5");
}

}  // namespace
}  // namespace di
