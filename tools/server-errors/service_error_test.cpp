/*
 * Checks the text of a service error with and without a source, and that its payload is found
 * through wraps but not in a plain error.
 */
#include "tools/server-errors/service_error.h"

#include <gtest/gtest.h>

namespace tools::server_errors {
namespace {

TEST(ServiceError, TextAndDiscoveryThroughWraps) {
  platform::Error plain =
      NewServiceError({ErrBadRequest, "Bad request", "validation error", 400, {}, std::nullopt});
  EXPECT_EQ(plain.Text(), "[bad request] - Bad request: validation error");

  platform::Error sourced = NewServiceError(
      {ErrBadGateway, "Bad gateway", "discovery unreachable", 502, platform::Error::New("dial tcp: refused"), std::nullopt});
  EXPECT_EQ(sourced.Text(), "[bad gateway] - Bad gateway: discovery unreachable, error: dial tcp: refused");

  // The ServiceError now sits two levels down the chain, so finding it shows that the search goes
  // past the outermost error.
  platform::Error wrapped = platform::Wrap(platform::Wrap(sourced, "inner failed"), "outer failed");
  const ServiceError* found = FindServiceError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->HttpCode, 502);
  EXPECT_EQ(FindServiceError(platform::Error::New("plain")), nullptr);
}

}  // namespace
}  // namespace tools::server_errors
