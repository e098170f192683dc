#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(ParseURL, PartsAndRedaction) {
  auto u = ParseURL("https://user:pw@Example.com:8443/r7/api/2.0/files/a%2Fb?x=1&y=%20#frag");
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->HostPort(), "Example.com:8443");
  EXPECT_EQ(u->path, "/r7/api/2.0/files/a%2Fb");
  EXPECT_EQ(u->raw_query, "x=1&y=%20");
  EXPECT_EQ(u->Redacted(false),
            "https://user:xxxxx@Example.com:8443/r7/api/2.0/files/a%2Fb?x=1&y=%20#frag");
  EXPECT_EQ(u->Redacted(true), "https://user:xxxxx@Example.com:8443/r7/api/2.0/files/a%2Fb");

  auto bare = ParseURL("http://127.0.0.1");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->String(), "http://127.0.0.1/");
}

TEST(ParseURL, RejectsWhatCannotBeSent) {
  for (const char* text : {"", "127.0.0.1:80/x", "ftp://host/file", "http://", "http://a b/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseURL(text).has_value());
  }
}

}  // namespace
}  // namespace platform::http
