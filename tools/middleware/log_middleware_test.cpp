/*
 * Sends requests through a small in-memory router behind LogMiddleware and checks the lines that
 * reach a recording logger. The fixture's Build sets up the routes and a formatter that prints the
 * record's fields, and Serve runs one request to its end, so the lines can be read as soon as it
 * returns. BodyWriter is also tested alone with a tiny limit. The last tests build their own
 * router to cover a recovered exception and the default logger and formatter.
 */
#include "tools/middleware/log_middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/http/recovery.h"
#include "platform/http/testing/recorder.h"
#include "tools/middleware/body_writer.h"

namespace tools::middleware {
namespace {

using platform::http::RequestContext;
using platform::http::testing::ResponseRecorder;
using platform::log::Level;

// Keeps every line it is given.
class RecordingLogger final : public tools::Logger {
 public:
  struct Line {
    Level level;
    std::string message;
  };
  void VLogWithCtx(const platform::Context&, Level level, fmt::string_view format,
                   fmt::format_args args) const override {
    // The message is formatted before returning, since format_args merely refers to the caller's
    // arguments.
    std::lock_guard lock(mu_);
    lines.push_back({level, fmt::vformat(format, args)});
  }
  // Mutable because the logging method is const. Tests read it without the lock, after the
  // requests are over.
  mutable std::vector<Line> lines;

 private:
  mutable std::mutex mu_;
};

// The router of a small service behind the access log, whose formatter
// shows every field of the record.
class LogMiddlewareTest : public ::testing::Test {
 protected:
  // Must run before Serve, which uses the router made here. The formatter holds a pointer to the
  // fixture and the stage one to logger_.
  void Build(bool with_response) {
    router_ = std::make_unique<platform::http::Router>();
    router_->Use(LogMiddleware({
        .Logger = &logger_,
        .Formatter =
            [this](const LogParams& p) {
              // The copy outlives the call, but its Request and Keys pointers are good only during
              // it. That is why the number of keys is taken now and last_.Request is later just
              // compared with null.
              last_ = p;
              last_keys_ = p.Keys ? p.Keys->size() : 0;
              return fmt::format("{} {} {} body={} err={} resp={}", p.StatusCode, p.Method, p.Path,
                                 p.BodySize, p.ErrorMessage, p.ResponseBody);
            },
        .SkipPaths = {"/api/v1/metrics", "/api/health-check", "/metrics_v2"},
        .WithResponse = with_response,
    }));
    router_->GET("/api/health-check", {[](RequestContext& c) { c.String(200, "ok"); }});
    router_->GET("/api/v1/info", {[](RequestContext& c) {
                   // The single key behind the last_keys_ check.
                   c.Set("user", 7);
                   // Ten letters plus the JSON quotes make the 12 bytes that the expected lines
                   // show.
                   c.JSON(200, std::string("descriptor"));
                 }});
    router_->POST("/api/v1/load-data", {[](RequestContext& c) {
                    c.Status(200);
                    (void)c.writer.Write("{\"chunk\":1}");
                    (void)c.writer.Flush();
                  }});
    router_->POST("/api/v1/fails", {[](RequestContext& c) {
                    c.Data(500, RequestContext::kJsonContentType, R"({"code":500})");
                  }});
    // Writes nothing, so the line shows the default status 200 and body=-1.
    router_->POST("/api/v1/silent", {[](RequestContext&) {}});
  }

  // Splits the target at the first '?': "/api/v1/load-data?file=1" gives that path and the raw
  // query "file=1", and a target without '?' is all path. With fail_writes the recorder refuses
  // the body, like a client that has gone.
  ResponseRecorder Serve(std::string method, std::string target, bool fail_writes = false) {
    platform::http::Request req;
    req.method = std::move(method);
    req.target = target;
    std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.remote_addr = "127.0.0.1:50000";
    ResponseRecorder w;
    w.fail_writes = fail_writes;
    router_->ServeHTTP(req, w);
    return w;
  }

  // Declared before router_ and so destroyed after it, because the stage inside the router keeps a
  // pointer to this logger.
  RecordingLogger logger_;
  std::unique_ptr<platform::http::Router> router_;
  LogParams last_;
  std::size_t last_keys_ = 0;
};

// Matching ignores the query and the status but not case or a trailing slash, so the last two
// requests are logged. Their body=18 is the length of the router's "404 page not found".
TEST_F(LogMiddlewareTest, SkipsExactPathsOnlyWhateverTheQueryOrStatus) {
  Build(false);
  Serve("GET", "/api/health-check");
  Serve("GET", "/api/health-check?verbose=1");
  Serve("GET", "/metrics_v2");      // unknown here: 404, still skipped
  Serve("GET", "/api/v1/metrics");  // likewise
  EXPECT_TRUE(logger_.lines.empty());
  Serve("GET", "/API/health-check");
  Serve("DELETE", "/api/health-check/");
  ASSERT_EQ(logger_.lines.size(), 2u);
  EXPECT_EQ(logger_.lines[0].message, "404 GET /API/health-check body=18 err= resp=");
  EXPECT_EQ(logger_.lines[1].message, "404 DELETE /api/health-check/ body=18 err= resp=");
}

TEST_F(LogMiddlewareTest, RecordFieldsAndLevels) {
  Build(false);
  Serve("GET", "/api/v1/info");
  Serve("POST", "/api/v1/load-data?file=1&x=%20y");
  Serve("POST", "/api/v1/fails");
  Serve("POST", "/api/v1/silent");
  // The failed write leaves an error attached to the request, which raises the level although the
  // status is still 200.
  Serve("GET", "/api/v1/info", /*fail_writes=*/true);
  ASSERT_EQ(logger_.lines.size(), 5u);
  const std::pair<Level, std::string> want[] = {
      {Level::kInfo, "200 GET /api/v1/info body=12 err= resp="},
      {Level::kInfo, "200 POST /api/v1/load-data?file=1&x=%20y body=11 err= resp="},
      // A 500 answered normally is no error of the log's.
      {Level::kInfo, "500 POST /api/v1/fails body=12 err= resp="},
      {Level::kInfo, "200 POST /api/v1/silent body=-1 err= resp="},
      // A rendering failure is.
      {Level::kError, "200 GET /api/v1/info body=-1 err=Error #01: write: broken pipe\n resp="},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logger_.lines[i].level, want[i].first);
    EXPECT_EQ(logger_.lines[i].message, want[i].second);
  }
  // last_ holds the record of the final request. The port of remote_addr is not part of ClientIP.
  EXPECT_EQ(last_.ClientIP, "127.0.0.1");
  EXPECT_EQ(last_.Method, "GET");
  EXPECT_EQ(last_keys_, 1u);
  EXPECT_GE(last_.Latency.count(), 0);
  EXPECT_NE(last_.Request, nullptr);
}

TEST_F(LogMiddlewareTest, WithResponseCapturesWriteBodiesAndRestoresTheWriter) {
  Build(true);
  auto w = Serve("GET", "/api/v1/info");
  EXPECT_EQ(w.body, "\"descriptor\"");
  Serve("POST", "/api/v1/silent");
  Serve("GET", "/api/v1/info", /*fail_writes=*/true);
  ASSERT_EQ(logger_.lines.size(), 3u);
  EXPECT_EQ(logger_.lines[0].message, "200 GET /api/v1/info body=12 err= resp=\"descriptor\"");
  EXPECT_EQ(logger_.lines[1].message, "200 POST /api/v1/silent body=-1 err= resp=");
  // The bytes stay captured though the client never got them.
  EXPECT_EQ(logger_.lines[2].message,
            "200 GET /api/v1/info body=-1 err=Error #01: tools module BodyWriter Write Write failed: "
            "write: broken pipe\n resp=\"descriptor\"");
}

// The copy keeps a bounded head of the body; the client still gets it all.
TEST(BodyWriter, CapturesUpToTheLimitThenMarksTheCut) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  };
  // All run with a limit of 8. Across writes, "abcdef" leaves room for 2, so "gh" and the marker
  // follow and "klm" is ignored. After exactly 8 bytes no marker appears until "i" arrives with no
  // room left. With "€" the cut falls on its third byte, and backing off two bytes keeps 6. In the
  // last case three steps back still land on a continuation byte, so the cut stays at 8.
  const Case cases[] = {
      {"within the limit", {"abc", "defgh"}, "abcdefgh"},
      {"cut in one write", {"abcdefghij"}, "abcdefgh...(truncated)"},
      {"cut across writes", {"abcdef", "ghij", "klm"}, "abcdefgh...(truncated)"},
      {"limit reached exactly, then more", {"abcdefgh", "i"}, "abcdefgh...(truncated)"},
      // "Ж" is two bytes; "€" three: a character the limit would split is left out whole.
      {"no half character", {"abcdefg\xD0\x96"}, "abcdefg...(truncated)"},
      {"no third of a character", {"abcdef\xE2\x82\xAC"}, "abcdef...(truncated)"},
      {"not UTF-8: cut at the limit", {"abcd\x80\x80\x80\x80\x80"}, "abcd\x80\x80\x80\x80...(truncated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder inner;
    std::string captured;
    BodyWriter w(inner, captured, 8);
    std::string all;
    for (const auto& piece : c.writes) {
      ASSERT_TRUE(w.Write(piece).Ok());
      all += piece;
    }
    EXPECT_EQ(captured, c.want);
    EXPECT_EQ(inner.body, all);
  }
}

// One million bytes against a limit of 65536: 65 pieces fit whole, 536 bytes of the next are kept,
// and then the marker follows. The client still receives everything.
TEST_F(LogMiddlewareTest, WithResponseKeepsABoundedCopyOfALongStream) {
  Build(true);
  router_->POST("/api/v1/long", {[](RequestContext& c) {
                  const std::string piece(1000, 'r');
                  for (int i = 0; i < 1000; ++i) (void)c.writer.Write(piece);
                }});
  auto w = Serve("POST", "/api/v1/long");
  EXPECT_EQ(w.body.size(), 1000u * 1000u);
  ASSERT_EQ(logger_.lines.size(), 1u);
  EXPECT_EQ(last_.ResponseBody, std::string(kMaxCapturedBody, 'r') + "...(truncated)");
}

TEST(LogMiddleware, AFaultCaughtInsideIsLoggedAsAPlain500) {
  RecordingLogger logger;
  platform::http::Router router;
  router.Use(LogMiddleware({.Logger = &logger,
                            .Formatter = [](const LogParams& p) {
                              return fmt::format("{} {} err={}", p.StatusCode, p.Path, p.ErrorMessage);
                            }}));
  // Added after the log stage and so running inside it: the exception becomes a 500 before Next()
  // returns. If it reached the log stage, no line would be written. No error is attached to the
  // request, hence info level.
  router.Use(platform::http::Recovery(nullptr));
  router.GET("/boom", {[](RequestContext&) -> void { throw std::runtime_error("boom"); }});
  platform::http::Request req{.method = "GET", .target = "/boom", .path = "/boom"};
  ResponseRecorder w;
  router.ServeHTTP(req, w);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body, R"({"Message":"internal server error"})");
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].level, Level::kInfo);
  EXPECT_EQ(logger.lines[0].message, "500 /boom err=");
}

TEST(LogMiddleware, WithoutLoggerOrFormatterFallsBackToDefaults) {
  platform::http::Router router;
  router.Use(LogMiddleware({}));
  platform::http::Request req{.method = "GET", .target = "/x", .path = "/x"};
  ResponseRecorder w;
  router.ServeHTTP(req, w);  // logs to standard error
  EXPECT_EQ(w.Status(), 404);
  // TimeStamp is left at its default, the epoch, which makes the date predictable. 1500
  // microseconds render as 1.5ms, and GET is padded to seven columns plus the separating space.
  LogParams p{.StatusCode = 404, .Latency = std::chrono::microseconds(1500), .ClientIP = "::1",
              .Method = "GET", .Path = "/x", .ErrorMessage = "Error #01: boom\n"};
  EXPECT_THAT(DefaultLogFormatter(p),
              ::testing::MatchesRegex(R"(1970-01-01T00:00:00Z \| 404 \|  *1\.5ms \|  *::1 \| GET     "/x"
Error #01: boom
)"));
}

}  // namespace
}  // namespace tools::middleware
