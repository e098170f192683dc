/*
 * Checks FormatDuration against a table with samples of each unit, a nine-digit fraction, zero
 * minutes and seconds after hours, and a negative value.
 */
#include "platform/timefmt/duration.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(FormatDuration, Table) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {250ns, "250ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {1ms, "1ms"},
      {10s, "10s"},
      {30s, "30s"},
      {1234567891ns, "1.234567891s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its expected text.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace platform
