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

}  // namespace
}  // namespace plugin_service
