/*
 * Runs the outbound client against a loopback server and checks what its logging and trace stages
 * do to real exchanges. The fixture starts the server on its own thread before a test and joins
 * that thread afterwards. The handler records request headers while a recording logger captures
 * the log lines, so a test makes its calls first and inspects both records after. The skip table
 * and the transport built without a logger are checked directly, with no exchange.
 */
#include "tools/remote/http_client_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/http/curl_transport.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/io/reader.h"
#include "platform/trace/context.h"
#include "platform/trace/propagation.h"
#include "platform/trace/tracer_provider.h"

namespace tools::remote {
namespace {

using namespace std::chrono_literals;
using platform::http::RequestContext;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Keeps every line it is given.
class RecordingLogger final : public tools::Logger {
 public:
  // Renders the line during the call, because format_args only refers to the caller's arguments
  // and cannot be kept for later.
  void VLogWithCtx(const platform::Context&, platform::log::Level level, fmt::string_view format,
                   fmt::format_args args) const override {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::vformat(format, args));
    levels_.push_back(level);
  }
  // Returns a copy made under the lock, so a test can examine it without holding the mutex.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<platform::log::Level> Levels() const {
    std::lock_guard lock(mu_);
    return levels_;
  }

 private:
  // Mutable, as are the lists, because the logger interface is const while each call appends.
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
  mutable std::vector<platform::log::Level> levels_;
};

// A loopback server: /status/:code answers that code with the body "body
// <code>", sets a cookie, and remembers the Cookie and trace headers it got.
class RemoteTest : public ::testing::Test {
 protected:
  // Listen runs before the serving thread starts, so the port is known and base_ is complete when
  // the test body begins.
  void SetUp() override {
    router_.Handle("GET", "/status/:code", {[this](RequestContext& c) {
                     {
                       // Recorded before the answer is written, so a client that has its response
                       // will find its entry here.
                       std::lock_guard lock(mu_);
                       cookies_.emplace_back(c.request.headers.Get("Cookie"));
                       traceparents_.emplace_back(c.request.headers.Get("traceparent"));
                       baggages_.emplace_back(c.request.headers.Get("baggage"));
                     }
                     // The root path makes the cookie apply to later requests to this host, so a
                     // client that kept cookies would send it back.
                     c.writer.Header().Set("Set-Cookie", "session=abc; Path=/");
                     int code = std::stoi(std::string(c.Param("code")));
                     c.String(code, "body " + std::to_string(code));
                   }});
    server_ = std::make_unique<platform::http::Server>(
        platform::http::ServerOptions{.address = "127.0.0.1:0"}, router_.AsHandler());
    // Port 0 in the address lets the system choose a free port, which Listen returns.
    auto port = server_->Listen();
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    auto [ctx, cancel] = platform::WithCancel(platform::Background());
    cancel_ = cancel;
    // The context is captured by value because the local one is gone once SetUp returns.
    serve_ = std::thread([this, ctx] { (void)server_->Serve(ctx); });
  }

  // Cancels the serving context, gives the shutdown at most five seconds, then joins. The join has
  // to come before the fixture is destroyed, since destroying a joinable std::thread terminates
  // the process.
  void TearDown() override {
    cancel_();
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5s);
    (void)server_->Shutdown(ctx);
    cancel();
    serve_.join();
  }

  // Logging is applied first, so trace injection wraps it and the logging stage receives requests
  // that already carry the client span. The logger is a fixture member and so outlives a service
  // held in a test body.
  std::unique_ptr<HTTPClientService> Service(LoggerConfig config) {
    config.Logger = &logger_;
    return NewHTTPClientService({WithLogger(std::move(config)), WithTraceInjection()});
  }

  platform::http::Router router_;
  std::unique_ptr<platform::http::Server> server_;
  std::string base_;
  platform::CancelFunc cancel_;
  std::thread serve_;
  RecordingLogger logger_;
  // Guards the three header lists below, which the handler fills while the server is running.
  std::mutex mu_;
  std::vector<std::string> cookies_, traceparents_, baggages_;
};

TEST(SkipTable, ExemptsByExactPathAndStatus) {
  const auto table = skipPatches({.OKStatus = {"/ok", "/both"}, .AllStatuses = {"/all", "/both"}});
  struct Case {
    const char* path;
    int status;
    bool skipped;
  };
  // "/both" is in both lists: its later entry of 200 replaces the 0, so a 404 there is not exempt.
  // The rows with a trailing slash and with capitals show that paths are matched exactly.
  const Case cases[] = {
      {"/ok", 200, true},    {"/ok", 404, false},   {"/all", 200, true},  {"/all", 500, true},
      {"/both", 200, true},  {"/both", 404, false}, {"/ok/", 200, false}, {"/OK", 200, false},
      {"/other", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    EXPECT_EQ(skipLog(table, c.path, c.status), c.skipped);
  }
}

TEST_F(RemoteTest, LogsEachExchangeUnlessItsPathIsExempt) {
  auto service = Service({.SkipPaths = {.OKStatus = {"/status/200", "/status/404"},
                                        .AllStatuses = {"/status/500"}}});
  auto& client = service->GetClient();
  for (const char* path : {"/status/200?q=1", "/status/404", "/status/500", "/status/200/",
                           "/status/201"}) {
    auto resp = client.R().Get(base_ + path);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  }
  auto lines = logger_.Lines();
  // Two of the five calls are exempt: "/status/200?q=1", because the query is not part of the
  // path, and "/status/500", at any status. "/status/404" is listed only for 200 answers, so it is
  // logged.
  ASSERT_EQ(lines.size(), 3u);
  // Without a formatter: the nine fields in braces, the duration with its unit.
  EXPECT_THAT(lines[0], MatchesRegex("\\{127\\.0\\.0\\.1:[0-9]+  http://127\\.0\\.0\\.1:[0-9]+"
                                     "/status/404  GET 404 Not Found 404  [0-9.]+[^ ]*s\\}"));
  // Doubled blanks mark empty fields: the content type after the URL, and the body after the
  // status code, because WithResponse is off.
  EXPECT_THAT(lines[1], HasSubstr("/status/200/  GET 200 OK 200  "));
  EXPECT_THAT(lines[2], HasSubstr("/status/201  GET 201 Created 201  "));
  for (auto level : logger_.Levels()) EXPECT_EQ(level, platform::log::Level::kInfo);
}

TEST_F(RemoteTest, WithResponseCopiesTheBodyAndTheCallerStillReadsIt) {
  auto service = Service({.Formatter = [](const LogParams& p) { return p.URL + "|" + p.Response; },
                          .WithResponse = true});
  auto resp = service->GetClient().R().Get(base_ + "/status/200?key=v");
  ASSERT_TRUE(resp.has_value());
  // The logging stage has already consumed the original body by now; this reads the in-memory
  // replay.
  auto body = platform::io::ReadAll(platform::Background(), *resp->body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "body 200");

  // A confidential request skips the copy, so the caller reads the inner transport's own body
  // here.
  auto secret = service->GetClient().R().MarkConfidential().Get(base_ + "/status/200?token=s");
  ASSERT_TRUE(secret.has_value());
  body = platform::io::ReadAll(platform::Background(), *secret->body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "body 200");

  // The second line has lost its query and ends at the separator, since Response stays empty for a
  // confidential request.
  EXPECT_THAT(logger_.Lines(), ElementsAre(base_ + "/status/200?key=v|body 200",
                                           base_ + "/status/200|"));
}

TEST_F(RemoteTest, FailedExchangeIsWrappedAndNotLogged) {
  // A port nobody listens on: bind, note it, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from this initialisation, so bind picks a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);

  auto service = Service({});
  auto resp =
      service->GetClient().R().Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_FALSE(resp.has_value());
  // The regex has to match the whole text, so this also shows that no outer stage puts a prefix of
  // its own in front.
  EXPECT_THAT(resp.error().Text(), MatchesRegex("tools logger NewTransport RoundTrip failed: .+"));
  EXPECT_THAT(logger_.Lines(), IsEmpty());
}

TEST_F(RemoteTest, NoLoggerMeansNoStage) {
  auto inner = platform::http::TransportFunc(
      [](platform::http::OutboundRequest&) -> platform::Result<platform::http::Response> {
        return platform::Fail(platform::Error::New("inner"));
      });
  // Taken before the move, so that the test can compare identity: the very same object must come
  // back, not a wrapper.
  auto* raw = inner.get();
  EXPECT_EQ(NewTransport(std::move(inner), {}).get(), raw);
}

TEST_F(RemoteTest, CookiesAreNotKept) {
  auto service = Service({});
  // The first answer sets the cookie; a client that kept it would send "session=abc" on the second
  // round.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(service->GetClient().R().Get(base_ + "/status/200"));
  std::lock_guard lock(mu_);
  EXPECT_THAT(cookies_, ElementsAre("", ""));
}

TEST_F(RemoteTest, TraceInjectionCarriesTheCallersTrace) {
  // Provider and propagator are process-wide, so the current ones are saved here and put back
  // after the span checks.
  auto previous_provider = platform::trace::GetTracerProvider();
  auto previous_propagator = platform::trace::GetTextMapPropagator();
  platform::trace::SetTracerProvider(platform::trace::TracerProvider::New({}));
  platform::trace::SetTextMapPropagator(platform::trace::CompositePropagator(
      {platform::trace::TraceContextPropagator(), platform::trace::BaggagePropagator()}));

  // The traceparent holds a version, the trace id, the parent span id and the flags, where 01
  // means sampled.
  platform::trace::MapCarrier incoming{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"baggage", "user=alice"}};
  auto ctx = platform::trace::GetTextMapPropagator()->Extract(platform::Background(), incoming);
  // A local span is started under the extracted one, so the client span's parent must be this span
  // and not the remote 00f067aa0ba902b7.
  auto [span_ctx, parent] = platform::trace::GetTracer("test").Start(ctx, "handler");

  // The request passed on carries the client span; it ends with the body.
  std::shared_ptr<platform::trace::Span> client_span;
  // This and client_span are declared before the client, whose transport captures them by
  // reference, so they are destroyed after it.
  std::shared_ptr<platform::http::RoundTripper> curl = platform::http::NewCurlTransport();
  platform::http::Client client(NewTraceTransport(platform::http::TransportFunc(
      [&](platform::http::OutboundRequest& r) {
        client_span = platform::trace::SpanFromContext(r.ctx);
        return curl->RoundTrip(r);
      })));
  // The body must still be unread when Get returns, otherwise the check that the span has not
  // ended would fail.
  auto resp = client.R().SetContext(span_ctx).SetDoNotParseResponse(true).Get(base_ + "/status/200");
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(client_span);
  EXPECT_EQ(client_span->Kind(), platform::trace::SpanKind::kClient);
  EXPECT_EQ(client_span->Parent().span_id, parent->GetSpanContext().span_id);
  EXPECT_FALSE(client_span->Ended());
  ASSERT_TRUE(platform::io::ReadAll(platform::Background(), *resp->body).has_value());
  EXPECT_TRUE(client_span->Ended());

  platform::trace::SetTracerProvider(previous_provider);
  platform::trace::SetTextMapPropagator(previous_propagator);

  std::lock_guard lock(mu_);
  ASSERT_EQ(traceparents_.size(), 1u);
  // The caller's trace, a new span (not the caller's), sampled.
  EXPECT_THAT(traceparents_[0],
              MatchesRegex("00-4bf92f3577b34da6a3ce929d0e0e4736-[0-9a-f]{16}-01"));
  // The span id starts at offset 36: two version digits, a dash, 32 trace id digits and another
  // dash.
  EXPECT_EQ(traceparents_[0].substr(36, 16), client_span->GetSpanContext().span_id.Hex());
  EXPECT_EQ(baggages_[0], "user=alice");
}

}  // namespace
}  // namespace tools::remote
