/*
 * Runs the process-wide logger behind System() end to end. A test points it at a private log file,
 * captures standard output at descriptor level, logs, restores the descriptor, and then compares
 * the captured text with the file and with line patterns. Because the logger, the version and the
 * tracer provider are global to the process, whatever a test changes there is put back, mostly by
 * the fixture's destructor. Restore() comes before Text() throughout, so the text is read after
 * the capture has ended.
 */
#include "tools/logging/system-logger/system_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/testing/capture_fd.h"
#include "platform/trace/propagation.h"
#include "platform/trace/tracer_provider.h"
#include "tools/authentication/authentication.h"
#include "tools/logging/hooks/local_hooks.h"
#include "tools/version.h"

namespace tools::logging::system_logger {
namespace {

namespace fs = std::filesystem;
using platform::testing::CaptureFd;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The trace ID expected when the context carries no span: 32 digits, the width of a W3C trace ID.
const std::string kZeros(32, '0');
// The fixed start of every line: the local time, then the level.
const std::string kTime = "time=\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\" ";

// Splits at newlines. A final newline adds no empty entry, so "a\nb\n" gives two, and ElementsAre
// can check the exact number of records.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns an empty string when the file can't be opened, so comparing it with non-empty output
// fails the test instead of throwing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test starts the process-wide logger afresh on a log file of its own,
// with standard output captured.
class SystemLoggerTest : public ::testing::Test {
 protected:
  SystemLoggerTest() {
    // mkdtemp writes the chosen name over the X's, so this has to be a modifiable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/system_logger_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_path_ = dir_ / "r7-office.log";
    SetVersion("2.5.1");
  }
  ~SystemLoggerTest() override {
    // Leave no destination behind that writes into the removed directory.
    System().Replace(NewSystemLogger("r7-office", 0, Version(), Level::kInfo, {}));
    SetVersion("");
    fs::remove_all(dir_);
  }

  // May be called repeatedly within a test. The path stays the same, and
  // ConcurrentRecordsAndReplacementKeepLinesWhole counts on lines written earlier surviving a new
  // call.
  void Init(Level level = Level::kInfo) {
    DefaultSystemLoggerInit(log_path_.string(), "r7-office", level);
  }

  fs::path dir_;
  fs::path log_path_;
};

TEST_F(SystemLoggerTest, WritesTheSameLineToTheFileAndStandardOutput) {
  Init();
  CaptureFd out(STDOUT_FILENO);
  auto before = std::chrono::system_clock::now();
  System().InfofWithCtx(platform::Background(), "plugin-service registry {}", "success");
  auto after = std::chrono::system_clock::now();
  out.Restore();

  // Has to be a named string: the smatch below keeps iterators into it, and m[1] is read after the
  // match.
  const std::string line = out.Text();
  // The file is read as soon as the log call has returned, so a line still sitting in a buffer
  // would fail here.
  EXPECT_EQ(ReadFile(log_path_), line);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(line, m,
                       std::regex(kTime +
                                  "logLevel=info message=\"plugin-service registry success\" "
                                  "Datetime=([0-9]+) instanceID=0 serviceName=r7-office "
                                  "serviceVersion=2\\.5\\.1 traceId=" +
                                  kZeros + "\n")))
      << line;
  // Datetime is in whole milliseconds, so both bounds are truncated the same way. Otherwise a
  // record made in the same millisecond as "before" could look older than it.
  auto millis = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(std::stoll(m[1]), millis(before));
  EXPECT_LE(std::stoll(m[1]), millis(after));
}

TEST_F(SystemLoggerTest, MessagesAndFieldsStayOnOneLine) {
  Init();
  CaptureFd out(STDOUT_FILENO);
  System().Info("first\nsecond");
  System().Info();
  System().WithField("time", "caller's").WithError(platform::Error::New("disk full")).Warn("x");
  System().Errorln("joined", 42, true);
  out.Restore();

  EXPECT_THAT(Lines(out.Text()),
              ElementsAre(MatchesRegex(kTime + "logLevel=info message=\"first\\\\nsecond\" .*"),
                          MatchesRegex(kTime + "logLevel=info Datetime=[0-9]+ instanceID=0 .*"),
                          MatchesRegex(kTime + "logLevel=warning message=x Datetime=[0-9]+ "
                                               "error=\"disk full\" fields.time=\"caller's\" "
                                               "instanceID=0 .*"),
                          MatchesRegex(kTime + "logLevel=error message=\"joined 42 true\" .*")));
  EXPECT_EQ(ReadFile(log_path_), out.Text());
}

// Info as threshold lets error, warning and info through and drops debug and trace, both with a
// context and without. A second Init with kTrace then lets the last two out.
TEST_F(SystemLoggerTest, ThresholdDropsLessSevereRecords) {
  Init(Level::kInfo);
  CaptureFd out(STDOUT_FILENO);
  const platform::Context ctx = platform::Background();
  System().ErrorfWithCtx(ctx, "e {}", 1);
  System().WarninglnWithCtx(ctx, "w", 2);
  System().InfolnWithCtx(ctx, "i");
  System().DebugfWithCtx(ctx, "d");
  System().TracefWithCtx(ctx, "t");
  System().Debug("d");
  System().Trace("t");
  out.Restore();
  EXPECT_THAT(Lines(out.Text()),
              ElementsAre(MatchesRegex(kTime + "logLevel=error message=\"e 1\" .*"),
                          MatchesRegex(kTime + "logLevel=warning message=\"w 2\" .*"),
                          MatchesRegex(kTime + "logLevel=info message=i .*")));
  // Compared before the second Init, while file and capture still cover the same records.
  EXPECT_EQ(ReadFile(log_path_), out.Text());

  Init(Level::kTrace);
  CaptureFd all(STDOUT_FILENO);
  System().DebugfWithCtx(ctx, "d");
  System().TracefWithCtx(ctx, "t");
  all.Restore();
  EXPECT_THAT(Lines(all.Text()), ElementsAre(MatchesRegex(kTime + "logLevel=debug .*"),
                                             MatchesRegex(kTime + "logLevel=trace .*")));
}

TEST_F(SystemLoggerTest, UnwritableLogDirectoryStopsTheLaterDestinations) {
  // A regular file in the place of a parent directory makes creating "logs" fail for root too,
  // which removing permissions would not.
  std::ofstream(dir_ / "blocked") << "a file where the log directory should be";
  DefaultSystemLoggerInit((dir_ / "blocked" / "logs" / "r7.log").string(), "r7-office",
                          Level::kInfo);
  CaptureFd out(STDOUT_FILENO);
  CaptureFd err(STDERR_FILENO);
  // Each record gives one complaint on standard error and nothing on standard output: the file
  // destination comes first, and its failure ends the round for that record.
  System().InfofWithCtx(platform::Background(), "one");
  System().Error("two");
  err.Restore();
  out.Restore();
  EXPECT_EQ(out.Text(), "");
  EXPECT_THAT(Lines(err.Text()), ElementsAre(MatchesRegex("Failed to fire hook: .+"),
                                             MatchesRegex("Failed to fire hook: .+")));
}

// The traceparent header holds version, trace ID, parent span ID and flags. The span started from
// it keeps the trace ID, which is what the lines must show. userId appears just for the context
// that has a user, and a record without context falls back to zeros.
TEST_F(SystemLoggerTest, LinesCarryTheTraceAndUserOfTheContext) {
  Init();
  platform::trace::SetTracerProvider(platform::trace::TracerProvider::New({}));
  platform::Context ctx = platform::trace::TraceContextPropagator()->Extract(
      platform::Background(),
      platform::trace::MapCarrier(
          {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}));
  auto [span_ctx, span] = platform::trace::GetTracer("test").Start(ctx, "handler");
  platform::Context user_ctx = authentication::WithAuthenticationInfo(span_ctx, {7, "ann", false});

  CaptureFd out(STDOUT_FILENO);
  System().InfofWithCtx(span_ctx, "in span");
  System().WithContext(user_ctx).Error("with user");
  System().Info("no context");
  out.Restore();
  // The provider is global, so it is reset for the tests that follow.
  platform::trace::SetTracerProvider(nullptr);

  EXPECT_THAT(Lines(out.Text()),
              ElementsAre(MatchesRegex(".* traceId=4bf92f3577b34da6a3ce929d0e0e4736"),
                          MatchesRegex(".* traceId=4bf92f3577b34da6a3ce929d0e0e4736 userId=7"),
                          MatchesRegex(".* traceId=" + kZeros)));
}

TEST_F(SystemLoggerTest, EmptyVersionShowsTheDefault) {
  SetVersion("");
  Init();
  CaptureFd out(STDOUT_FILENO);
  System().Info("v");
  out.Restore();
  EXPECT_THAT(out.Text(), MatchesRegex(".* serviceVersion=1\\.0\\.0 .*\n"));
}

// Another destination, as the broker's will be: it gets the line after the
// file and standard output, with the same text.
class CollectingHook final : public platform::log::Hook {
 public:
  std::vector<platform::log::Level> Levels() const override {
    return {platform::log::kAllLevels.begin(), platform::log::kAllLevels.end()};
  }
  platform::Error Fire(platform::log::Entry& entry) override {
    lines.push_back(*entry.Bytes());
    return {};
  }
  // Filled and read by the test's one thread, hence no lock.
  std::vector<std::string> lines;
};

TEST_F(SystemLoggerTest, AThirdDestinationGetsTheSameText) {
  auto third = std::make_shared<CollectingHook>();
  // The instance ID differs from the 0 that Init's lines show, so the last check proves that the
  // value given here reaches the line. The test keeps its own pointer to the third hook to look
  // into it afterwards.
  System().Replace(NewSystemLogger("r7-office", 1234, "2.5.1", Level::kInfo,
                                   {hooks::NewFileHook(hooks::LogFileOptions(log_path_.string())),
                                    hooks::NewStdoutHook(), third}));
  CaptureFd out(STDOUT_FILENO);
  System().InfofWithCtx(platform::Background(), "shipped");
  out.Restore();
  ASSERT_EQ(third->lines.size(), 1u);
  EXPECT_EQ(third->lines[0], out.Text());
  EXPECT_EQ(third->lines[0], ReadFile(log_path_));
  EXPECT_THAT(third->lines[0], MatchesRegex(".* instanceID=1234 .*"));
}

// A logger made from a bare New() has no destinations, so its records vanish without an error.
// Rendering its untouched base record shows the zero values, year 1 and level panic, and no
// service fields, while Datetime and traceId are still filled in.
TEST_F(SystemLoggerTest, RecordsBeforeInitialisationGoNowhere) {
  SystemLogger fresh(New());
  CaptureFd out(STDOUT_FILENO);
  CaptureFd err(STDERR_FILENO);
  fresh.InfofWithCtx(platform::Background(), "lost");
  fresh.Error("lost");
  err.Restore();
  out.Restore();
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "");
  EXPECT_THAT(*fresh.Bytes(), MatchesRegex("time=\"0001-01-01 00:00:00\" logLevel=panic "
                                           "Datetime=[0-9]+ traceId=" +
                                           kZeros + "\n"));
}

TEST_F(SystemLoggerTest, WriterLogsEachLine) {
  Init();
  CaptureFd out(STDOUT_FILENO);
  {
    // The block destroys this writer before the next one is used, so the tail "partial", which has
    // no newline, must be out by then and ahead of the info line.
    auto writer = System().WriterLevel(Level::kWarning);
    // An Error converts to true on failure, so false means that the write succeeded.
    ASSERT_FALSE(writer->Write("http: TLS handshake error\npartial"));
  }
  System().Writer()->Write("info line\n").Ok();
  out.Restore();
  EXPECT_THAT(Lines(out.Text()),
              ElementsAre(MatchesRegex(kTime + "logLevel=warning message=\"http: TLS .*"),
                          MatchesRegex(kTime + "logLevel=warning message=partial .*"),
                          MatchesRegex(kTime + "logLevel=info message=\"info line\" .*")));
}

// Both calls end the normal flow, in different ways: Panicf writes its line and then throws,
// Fatalf ends the process with status 1 and therefore needs a death test.
TEST_F(SystemLoggerTest, PanicThrowsAndFatalExits) {
  Init();
  CaptureFd out(STDOUT_FILENO);
  EXPECT_THROW(System().Panicf("bad {}", "state"), platform::log::PanicError);
  out.Restore();
  EXPECT_THAT(out.Text(), MatchesRegex(kTime + "logLevel=panic message=\"bad state\" .*"));

  // This style runs the test binary anew for the child instead of continuing in a plain fork,
  // which would be fragile if other threads were running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(System().Fatalf("cmd - Run Wait failed: {}", platform::Error::New("x")),
              ::testing::ExitedWithCode(1), "");
}

// Four threads write 200 records each while the main thread swaps the logger's setup 20 times.
// Each destination must end up with exactly 800 lines: the count reveals lost or doubled records,
// the pattern reveals torn or mixed ones. Order is not checked.
TEST_F(SystemLoggerTest, ConcurrentRecordsAndReplacementKeepLinesWhole) {
  Init();
  CaptureFd out(STDOUT_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) System().InfofWithCtx(platform::Background(), "t{} i{}", t, i);
    });
  }
  for (int i = 0; i < 20; ++i) Init();  // each replaces the base record and the destinations
  // Joined before Restore(), or late records would go to the real standard output and be absent
  // from the count.
  for (auto& th : threads) th.join();
  out.Restore();

  const std::regex whole(kTime +
                         "logLevel=info message=\"t[0-3] i[0-9]+\" Datetime=[0-9]+ "
                         "instanceID=0 serviceName=r7-office serviceVersion=2\\.5\\.1 "
                         "traceId=" +
                         kZeros);
  std::vector<std::string> stdout_lines = Lines(out.Text());
  EXPECT_EQ(stdout_lines.size(), 800u);
  for (const auto& line : stdout_lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  std::vector<std::string> file_lines = Lines(ReadFile(log_path_));
  EXPECT_EQ(file_lines.size(), 800u);
  for (const auto& line : file_lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace tools::logging::system_logger
