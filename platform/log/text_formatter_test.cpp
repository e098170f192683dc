/*
 * Checks quoting, time layouts and both record forms against exact text. The expected times depend
 * on the process's time zone, so ScopedTimeZone sets TZ and puts the old value back afterwards,
 * and the fixture holds one for each of its tests. The entry's time is fixed too, which leaves the
 * formatter's own start time as the one input that varies.
 */
#include "platform/log/text_formatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/log/logger.h"

namespace platform::log {
namespace {

using std::chrono::system_clock;

// Sets the process's time zone for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A variable that was unset is removed again, since an empty TZ is not the same as none.
    // Nested scopes unwind in reverse order, each restoring what it found.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2025-03-14T06:26:53.004Z
const system_clock::time_point kTime =
    system_clock::from_time_t(1741933613) + std::chrono::milliseconds(4);

TEST(AppendValue, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, want;
  };
  // Non-ASCII text is quoted but stays readable, while control characters, invalid UTF-8 bytes and
  // the line separator U+2028 are escaped.
  const Case cases[] = {
      {"r7-office", "r7-office"},
      {"a.b_c/d@e^f+g", "a.b_c/d@e^f+g"},
      {"", ""},
      {"two words", "\"two words\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\tcr\r", "\"tab\\tcr\\r\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"bell\x07", "\"bell\\a\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"del\x7f", "\"del\\x7f\""},
      {"key=value", "\"key=value\""},
      {"Привет", "\"Привет\""},
      {"bad\xff", "\"bad\\xff\""},
      {"ls\xE2\x80\xA8", "\"ls\\u2028\""},
      {"-5", "-5"},
      {"1.5", "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// POSIX TZ offsets count westward, so "MSK-3" is three hours ahead of UTC: 06:26:53 becomes
// 09:26:53. "XST5:30" is behind it, giving 00:56:53 and "-05:30".
TEST(FormatTime, LocalLayouts) {
  ScopedTimeZone tz("MSK-3");
  EXPECT_EQ(FormatTime(kTime, TimeLayout::kDateTime), "2025-03-14 09:26:53");
  EXPECT_EQ(FormatTime(kTime, TimeLayout::kRFC3339), "2025-03-14T09:26:53+03:00");
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(FormatTime(kTime, TimeLayout::kRFC3339), "2025-03-14T06:26:53Z");
  ScopedTimeZone west("XST5:30");
  EXPECT_EQ(FormatTime(kTime, TimeLayout::kRFC3339), "2025-03-14T00:56:53-05:30");
  EXPECT_EQ(FormatTime(std::nullopt, TimeLayout::kDateTime), "0001-01-01 00:00:00");
}

class TextFormatterTest : public ::testing::Test {
 protected:
  std::string Format(const TextFormatterOptions& options, Entry e) {
    e.time = kTime;
    return *TextFormatter(options).Format(e);
  }
  Entry Record(Level level, std::string message, Fields fields) {
    Entry e(Logger::New({}));
    e.level = level;
    e.message = std::move(message);
    e.data = std::move(fields);
    return e;
  }
  ScopedTimeZone tz_{"MSK-3"};
};

// Capitals sort before small letters in byte order, so Datetime precedes instanceID. With the
// level key renamed to logLevel, a field called "level" no longer clashes and keeps its name.
TEST_F(TextFormatterTest, WritesFixedPairsThenFieldsInByteOrder) {
  TextFormatterOptions renamed{
      .time_layout = TimeLayout::kDateTime, .level_key = "logLevel", .message_key = "message"};
  EXPECT_EQ(Format(renamed, Record(Level::kInfo, "plugin-service registry success",
                                   {{"traceId", "00"}, {"Datetime", "1"}, {"instanceID", "0"}})),
            "time=\"2025-03-14 09:26:53\" logLevel=info message=\"plugin-service registry "
            "success\" Datetime=1 instanceID=0 traceId=00\n");
  // An empty message has no pair; fields named like a fixed key move aside.
  EXPECT_EQ(Format(renamed,
                   Record(Level::kWarning, "",
                          {{"time", "x"}, {"message", "m"}, {"logLevel", "l"}, {"level", "kept"}})),
            "time=\"2025-03-14 09:26:53\" logLevel=warning fields.logLevel=l fields.message=m "
            "fields.time=x level=kept\n");
  // The default keys and layout.
  EXPECT_EQ(Format({}, Record(Level::kError, "failed", {{"msg", "m"}})),
            "time=\"2025-03-14T09:26:53+03:00\" level=error msg=failed fields.msg=m\n");
}

// The seconds count from the formatter's real start time, so the test checks only the text around
// them. "slow" is padded with 40 spaces to 44 columns, then come one space from the header and one
// from the field.
TEST_F(TextFormatterTest, ColoredShortForm) {
  std::string line = Format({.colors = true}, Record(Level::kWarning, "slow\n", {{"k", "a b"}}));
  EXPECT_TRUE(line.starts_with("\x1b[33mWARN\x1b[0m[")) << line;
  EXPECT_TRUE(line.ends_with("] slow" + std::string(40, ' ') + "  \x1b[33mk\x1b[0m=\"a b\"\n"))
      << line;
}

}  // namespace
}  // namespace platform::log
