/*
 * Checks the one line that the fallback logger writes to standard error through the process's
 * standard logger.
 */
#include "tools/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/standard_logger.h"
#include "platform/log/text_formatter.h"
#include "platform/testing/capture_fd.h"

namespace tools {
namespace {

TEST(FallbackLogger, WritesToTheStandardLoggerAtInfo) {
  // The plain form, whatever standard error was when the instance was made.
  auto& standard = platform::log::StandardLogger();
  // The standard logger is shared by the whole process, so its formatter is saved here and put
  // back once the capture ends.
  auto previous = standard.GetFormatter();
  standard.SetFormatter(
      std::make_shared<platform::log::TextFormatter>(platform::log::TextFormatterOptions{}));

  platform::testing::CaptureFd err(STDERR_FILENO);
  const Logger& logger = FallbackLogger();
  logger.InfofWithCtx(platform::Background(), "Retrying in {}\n", "15s");
  logger.VLogWithCtx(platform::Background(), platform::log::Level::kDebug, "dropped", {});
  err.Restore();
  standard.SetFormatter(previous);

  // MatchesRegex has to match the whole text, so a line from the debug call would fail it too. The
  // newline in the message shows up escaped inside the quotes; the last one ends the record.
  EXPECT_THAT(err.Text(),
              ::testing::MatchesRegex("time=\"[0-9-]+T[0-9:]+(Z|[+-][0-9][0-9]:[0-9][0-9])\" "
                                      "level=info msg=\"Retrying in 15s\\\\n\"\n"));
}

}  // namespace
}  // namespace tools
