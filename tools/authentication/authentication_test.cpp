/*
 * Checks the Base64 form of a user record against fixed strings, then the passage of a record
 * through a context. The first test calls the encoder directly; the second stores a user, derives
 * a child context and reads it back both as a struct and as text.
 */
#include "tools/authentication/authentication.h"

#include <gtest/gtest.h>

namespace tools::authentication {
namespace {

TEST(Authentication, Base64OfTheJsonRecord) {
  struct Case {
    types::AuthenticationInfo info;
    std::string want;
  };
  // The JSON lengths are 40, 75, 41 and 37 bytes, so the cases cover each padding: "==", none, "="
  // and "==". The largest 64-bit id must keep all its digits.
  const Case cases[] = {
      // {"id":7,"username":"ann","shared":false}
      {{7, "ann", false}, "eyJpZCI6NywidXNlcm5hbWUiOiJhbm4iLCJzaGFyZWQiOmZhbHNlfQ=="},
      // {"id":18446744073709551615,"username":"a\u003cb\u003e\u0026","shared":true}
      {{18446744073709551615ULL, "a<b>&", true},
       "eyJpZCI6MTg0NDY3NDQwNzM3MDk1NTE2MTUsInVzZXJuYW1lIjoiYVx1MDAzY2JcdTAwM2VcdTAwMjYiLCJzaGFyZW"
       "QiOnRydWV9"},
      // {"id":12,"username":"ann","shared":false}
      {{12, "ann", false}, "eyJpZCI6MTIsInVzZXJuYW1lIjoiYW5uIiwic2hhcmVkIjpmYWxzZX0="},
      // {"id":1,"username":"","shared":false}
      {{1, "", false}, "eyJpZCI6MSwidXNlcm5hbWUiOiIiLCJzaGFyZWQiOmZhbHNlfQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.Username);
    EXPECT_EQ(ToBase64(c.info), c.want);
  }
}

TEST(Authentication, ReadsTheUserOfTheContext) {
  EXPECT_FALSE(MustGetAuthenticatedInfo(platform::Background()));
  EXPECT_EQ(MustGetAuthenticatedInfoAsBase64(platform::Background()), "");

  platform::Context ctx = WithAuthenticationInfo(platform::Background(), {7, "ann", false});
  // Reading through a derived context shows that the lookup reaches values stored in a parent.
  auto [child, cancel] = platform::WithCancel(ctx);
  auto info = MustGetAuthenticatedInfo(child);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Id, 7u);
  EXPECT_EQ(info->Username, "ann");
  EXPECT_EQ(MustGetAuthenticatedInfoAsBase64(child),
            "eyJpZCI6NywidXNlcm5hbWUiOiJhbm4iLCJzaGFyZWQiOmZhbHNlfQ==");
  cancel();
}

}  // namespace
}  // namespace tools::authentication
