/*
 * Checks error chains, typed payloads and the propagation macro through small chains built on the
 * spot, then the process exit on a null component. Parse and Outer stand for a failing callee and
 * a caller that wraps its error.
 */
#include "platform/errors/error.h"

#include <gtest/gtest.h>

#include "platform/errors/crash.h"

namespace platform {
namespace {

struct Payload {
  int status;
};

Result<int> Parse(bool ok) {
  if (!ok) return Fail(Error::New("bad input"));
  return 42;
}

Result<int> Outer(bool ok) {
  TRY_ASSIGN(int v, Parse(ok), "pkg type Outer Parse failed");
  return v + 1;
}

TEST(Error, WrapChainsTextsAndKeepsIdentity) {
  const Error sentinel = Error::New("file not found");
  Error err = Wrap(Wrap(sentinel, "inner failed"), "outer failed");
  EXPECT_EQ(err.Text(), "outer failed: inner failed: file not found");
  EXPECT_TRUE(Is(err, sentinel));
  // Identity is the node, not the text: a second error with the same message is a different one.
  EXPECT_FALSE(Is(err, Error::New("file not found")));
  EXPECT_TRUE(err.Innermost().SameAs(sentinel));
  EXPECT_TRUE(Wrap(Error(), "nothing").Ok());
}

TEST(Error, AsFindsPayloadAnywhereInChain) {
  Error err = Wrap(Error::WithPayload("service", Payload{404}), "handler failed");
  ASSERT_NE(As<Payload>(err), nullptr);
  EXPECT_EQ(As<Payload>(err)->status, 404);
  // The chain does hold a payload, but of another type, so the lookup runs to its end.
  EXPECT_EQ(As<int>(err), nullptr);
}

TEST(Error, TryAssignWrapsFailures) {
  EXPECT_EQ(Outer(true).value(), 43);
  auto r = Outer(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "pkg type Outer Parse failed: bad input");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(CrashDeathTest, AMissingComponentStopsTheProcessWithItsName) {
  // This style runs the death test in a freshly started copy of the test program, not just a
  // forked child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int* absent = nullptr;
  EXPECT_DEATH(MustNotBeNil(absent, "plugin_api NewHandler use_case"),
               "^plugin_api NewHandler use_case is nil!\n");
  int present = 1;
  EXPECT_EQ(MustNotBeNil(&present, "x"), &present);
}

}  // namespace
}  // namespace platform
