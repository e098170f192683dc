/*
 * Checks the logger through what reaches its hooks and output. The fixture's logger has no output
 * at first, so a test can read the text that a recording hook adds to calls_: the hook's name,
 * then the record rendered by a formatter with a fixed layout. Hooks run inside the logging call,
 * so results can be compared right after it. Other tests replace the hooks or set an in-memory
 * output to check failures, level filtering and that a record is formatted once.
 */
#include "platform/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/line_writer.h"
#include "platform/log/text_formatter.h"
#include "platform/log/writer_hook.h"
#include "platform/testing/capture_fd.h"

namespace platform::log {
namespace {

// Renders "level|message|k=v,..." so tests read records exactly.
class PlainFormatter final : public Formatter {
 public:
  // Fields come out in the iteration order of e.data; the expectations below rely on it being
  // sorted by key, as in "n=42,service=r7,".
  Result<std::string> Format(Entry& e) const override {
    std::string out = std::string(LevelName(e.level)) + "|" + e.message + "|";
    for (const auto& [k, v] : e.data) out += k + "=" + v + ",";
    return out + "\n";
  }
};

// Keeps what it receives; fails when told to.
class RecordingHook final : public Hook {
 public:
  explicit RecordingHook(std::string name, std::vector<std::string>* calls, bool fail = false)
      : name_(std::move(name)), calls_(calls), fail_(fail) {}
  std::vector<Level> Levels() const override { return {kAllLevels.begin(), kAllLevels.end()}; }
  // Records the line before failing, so a hook that fails still shows up in calls_. The vector is
  // borrowed and must outlive logging through the hook.
  platform::Error Fire(Entry& entry) override {
    calls_->push_back(name_ + ":" + *entry.Bytes());
    if (fail_) return platform::Error::New(name_ + " is down");
    return {};
  }

 private:
  const std::string name_;
  std::vector<std::string>* const calls_;
  const bool fail_;
};

class StringWriter final : public Writer {
 public:
  platform::Error Write(std::string_view data) override {
    text += data;
    return {};
  }
  std::string text;
};

// An operand that counts how often it is turned into text. The count sits behind a pointer because
// formatting gets the operand as const, and so that the test can read it afterwards.
struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace platform::log

// A specialisation of fmt::formatter cannot be declared inside platform::log, hence the namespaces
// are closed above and reopened below.
template <>
struct fmt::formatter<platform::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const platform::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace platform::log {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : logger_(Logger::New({.formatter = std::make_shared<PlainFormatter>()})) {
    logger_->AddHook(std::make_shared<RecordingHook>("h", &calls_));
  }
  Entry entry() { return Entry(logger_); }

  std::shared_ptr<Logger> logger_;
  std::vector<std::string> calls_;
};

// The first line shows the plain form's rule: a blank goes only between neighbours that are both
// not text, so 1 and 2 are parted while "a" and 1, or 2 and "b", are joined. The ln form puts a
// blank between all operands. Info with no operands still logs a record, with an empty message.
TEST_F(LoggerTest, BuildsMessagesInEachForm) {
  const platform::Error err = platform::Error::New("disk full");
  entry().Info("a", 1, 2, "b", true, 2.5, err);
  entry().Infoln("a", 1, 2, "b", true);
  entry().Infof("x={} y={:>3}", 1, "z");
  entry().Warn(1, 2);
  entry().Warningln("w");
  entry().Print(std::string("p"), std::string_view("q"));
  entry().Log(Level::kError, "lvl");
  entry().Logln(Level::kError, "l", "n");
  entry().Logf(Level::kError, "{}-{}", "f", 7);
  entry().Info();
  EXPECT_THAT(calls_,
              ::testing::ElementsAre("h:info|a1 2btrue 2.5 disk full|\n", "h:info|a 1 2 b true|\n",
                                     "h:info|x=1 y=  z|\n", "h:warning|1 2|\n", "h:warning|w|\n",
                                     "h:info|pq|\n", "h:error|lvl|\n", "h:error|l n|\n",
                                     "h:error|f-7|\n", "h:info||\n"));
}

TEST_F(LoggerTest, ThresholdDropsRecordsBeforeBuildingTheMessage) {
  int formatted = 0;
  logger_->SetLevel(Level::kInfo);
  entry().Debugf("{}", Counted{&formatted});
  entry().Trace(Counted{&formatted});
  entry().Info(Counted{&formatted});
  // Debugf and Trace lie above the info threshold and leave the counter alone; only Info formats
  // its operand.
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(calls_, ::testing::ElementsAre("h:info|counted|\n"));

  logger_->SetLevel(static_cast<Level>(9));  // above trace: everything passes
  entry().Trace("t");
  logger_->SetLevel(Level::kPanic);
  entry().Error("e");
  // The trace line is still the last one, which shows that Error was dropped at the panic
  // threshold.
  EXPECT_EQ(calls_.back(), "h:trace|t|\n");
}

TEST_F(LoggerTest, DerivationsCopyAndLeaveTheOriginalAlone) {
  Entry base = entry().WithField("service", "r7").WithField("n", 42);
  Entry derived = base.WithFields({{"a", "1"}, {"service", "other"}})
                      .WithError(platform::Error::New("boom"))
                      .WithContext(Background());
  // Logging derived first would expose a shared field map: base must still show service=r7 and
  // neither "a" nor "error".
  derived.Info("x");
  base.Info("y");
  EXPECT_THAT(calls_, ::testing::ElementsAre("h:info|x|a=1,error=boom,n=42,service=other,\n",
                                             "h:info|y|n=42,service=r7,\n"));
  EXPECT_TRUE(derived.context.has_value());
  EXPECT_FALSE(base.context.has_value());
  EXPECT_FALSE(base.HasCaller());
}

TEST_F(LoggerTest, HooksRunInOrderAndAFailureStopsTheRest) {
  logger_->ReplaceHooks({std::make_shared<RecordingHook>("first", &calls_),
                         std::make_shared<RecordingHook>("second", &calls_, /*fail=*/true),
                         std::make_shared<RecordingHook>("third", &calls_)});
  testing::CaptureFd err(STDERR_FILENO);
  entry().Info("one");
  entry().Error("two");
  err.Restore();
  // "third" is absent for both records: a failure ends the hooks of that record only, and the next
  // record starts again with "first".
  EXPECT_THAT(calls_, ::testing::ElementsAre("first:info|one|\n", "second:info|one|\n",
                                             "first:error|two|\n", "second:error|two|\n"));
  EXPECT_EQ(err.Text(),
            "Failed to fire hook: second is down\nFailed to fire hook: second is down\n");
}

// A record is formatted once, however many destinations write it: every
// hook and the output get the one shared line.
TEST(Logger, FormatsEachRecordOnceForAllDestinations) {
  class CountingFormatter final : public Formatter {
   public:
    Result<std::string> Format(Entry& e) const override {
      ++calls;
      return e.message + "\n";
    }
    mutable int calls = 0;
  };
  class SharedLineHook final : public Hook {
   public:
    std::vector<Level> Levels() const override { return {kAllLevels.begin(), kAllLevels.end()}; }
    platform::Error Fire(Entry& entry) override {
      lines.push_back(*entry.Line());
      return {};
    }
    std::vector<std::shared_ptr<const std::string>> lines;
  };
  auto formatter = std::make_shared<CountingFormatter>();
  auto logger = Logger::New({.formatter = formatter});
  auto file = std::make_shared<StringWriter>();
  auto first = std::make_shared<SharedLineHook>();
  auto second = std::make_shared<SharedLineHook>();
  logger->ReplaceHooks({std::make_shared<WriterHook>(file, std::vector<Level>(kAllLevels.begin(), kAllLevels.end())),
                        first, second});
  auto out = std::make_shared<StringWriter>();
  logger->SetOutput(out);
  Entry(logger).Info("one");
  Entry(logger).Info("two");
  // Two records reach four destinations each, the file hook, the two sharing hooks and the output,
  // yet eight deliveries cost two format calls.
  EXPECT_EQ(formatter->calls, 2);
  EXPECT_EQ(file->text, "one\ntwo\n");
  EXPECT_EQ(out->text, "one\ntwo\n");
  ASSERT_EQ(first->lines.size(), 2u);
  ASSERT_EQ(second->lines.size(), 2u);
  EXPECT_EQ(first->lines[0], second->lines[0]);  // the same text, not a copy
  EXPECT_EQ(*first->lines[1], "two\n");
}

TEST_F(LoggerTest, HooksOnlyGetTheirLevels) {
  auto writer = std::make_shared<StringWriter>();
  logger_->ReplaceHooks({std::make_shared<WriterHook>(writer, std::vector{Level::kError})});
  entry().Info("i");
  entry().Error("e");
  EXPECT_EQ(writer->text, "error|e|\n");
}

TEST_F(LoggerTest, OutputGetsEachRecordUnlessDiscarded) {
  auto out = std::make_shared<StringWriter>();
  logger_->SetOutput(out);
  entry().Info("to out");
  logger_->SetOutput(nullptr);
  entry().Info("discarded");
  EXPECT_EQ(out->text, "info|to out|\n");
  // The hook saw both records: a null output stops the writing, not the hooks.
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(LoggerTest, PanicThrowsWithTheRecordAfterLogging) {
  try {
    entry().WithField("k", "v").Panicf("bad {}", 1);
    FAIL() << "no exception";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "bad 1");
    EXPECT_EQ(e.entry().data.at("k"), "v");
    EXPECT_EQ(e.entry().level, Level::kPanic);
  }
  EXPECT_THAT(calls_, ::testing::ElementsAre("h:panic|bad 1|k=v,\n"));
}

TEST_F(LoggerTest, FatalEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the record logged there does not reach calls_ in
  // this one.
  EXPECT_EXIT(entry().Fatalln("gone"), ::testing::ExitedWithCode(1), "");
  logger_->SetLevel(Level::kPanic);  // the record is dropped, the exit is not
  EXPECT_EXIT(entry().Fatal("dropped"), ::testing::ExitedWithCode(1), "");
  // Log at fatal level only logs.
  entry().Log(Level::kFatal, "only logged");
  // At the panic threshold the Log call above was dropped; the next one passes, which accounts for
  // the single entry expected.
  logger_->SetLevel(Level::kInfo);
  entry().Log(Level::kFatal, "only logged");
  EXPECT_THAT(calls_, ::testing::ElementsAre("h:fatal|only logged|\n"));
}

TEST_F(LoggerTest, LineWriterLogsEachLine) {
  {
    LineWriter writer(entry().WithField("src", "lib"), Level::kWarning);
    ASSERT_FALSE(writer.Write("first\nsec"));
    // Completes "second" from the pending "sec", drops the "\r", logs the empty line as an empty
    // message and keeps "last" pending: three records so far.
    ASSERT_FALSE(writer.Write("ond\r\n\nlast"));
    EXPECT_EQ(calls_.size(), 3u);
  }  // closing logs the unterminated rest
  EXPECT_THAT(calls_,
              ::testing::ElementsAre("h:warning|first|src=lib,\n", "h:warning|second|src=lib,\n",
                                     "h:warning||src=lib,\n", "h:warning|last|src=lib,\n"));
}

}  // namespace
}  // namespace platform::log
