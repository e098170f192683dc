/*
 * Checks the exact line for one fixed moment in three time zones, then what reaches standard error
 * and how a fatal record ends the process. ScopedTimeZone changes the zone of the whole process,
 * so each use sits in its own block and is undone before the next.
 */
#include "tools/default_logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>

namespace tools {
namespace {

// Sets the process time zone for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied, because the text getenv points to may not survive the setenv below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // TZ was not set before; leaving it empty would not be the same as removing it.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2025-03-14T06:26:53Z.
const auto kMoment = std::chrono::system_clock::time_point(std::chrono::seconds(1741933613));

TEST(DefaultLogger, LineHasTimeLevelAndMessage) {
  {
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(FormatDefaultLine(kMoment, DefaultLevel::kInfo, "Using config file: /etc/x.json"),
              "time=\"2025-03-14T06:26:53Z\" level=info msg=\"Using config file: /etc/x.json\"\n");
  }
  {
    // POSIX zone strings count hours west of UTC as positive, so MSK-3 lies three hours east and
    // prints +03:00.
    ScopedTimeZone tz("MSK-3");
    EXPECT_EQ(FormatDefaultLine(kMoment, DefaultLevel::kError, "plain"),
              "time=\"2025-03-14T09:26:53+03:00\" level=error msg=plain\n");
  }
  {
    ScopedTimeZone tz("NST+3:30");
    EXPECT_EQ(FormatDefaultLine(kMoment, DefaultLevel::kFatal, "a\nb"),
              "time=\"2025-03-14T02:56:53-03:30\" level=fatal msg=\"a\\nb\"\n");
  }
  // No zone is set here, so only the end of the line is compared.
  EXPECT_TRUE(FormatDefaultLine(kMoment, DefaultLevel::kInfo, "").ends_with(" msg=\"\"\n"));
}

TEST(DefaultLogger, WritesInfoAndAboveToStandardError) {
  testing::internal::CaptureStderr();
  defaultLogger log;
  log.Errorf("failed: {}", 7);
  log.InfofWithCtx(platform::Background(), "progress");
  DefaultLog(DefaultLevel::kDebug, "detail");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(" level=error msg=\"failed: 7\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" level=info msg=progress\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("detail"), std::string::npos) << out;
}

TEST(DefaultLoggerDeathTest, FatalExitsWithStatusOne) {
  // Runs in a child process, because Fatalf does not return.
  EXPECT_EXIT(defaultLogger().Fatalf("stop {}", "now"), testing::ExitedWithCode(1),
              "level=fatal msg=\"stop now\"");
}

}  // namespace
}  // namespace tools
