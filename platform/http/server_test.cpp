#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/http/recovery.h"
#include "platform/http/router.h"
#include "platform/http/testing/raw_client.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Do;
using testing::RawClient;

// Runs a server on a loopback port for the duration of a test.
class ServerFixture : public ::testing::Test {
 protected:
  void Start(Handler handler, ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(options, std::move(handler));
    auto port = server_->Listen();
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    port_ = *port;
    auto [ctx, cancel] = WithCancel(Background());
    base_ = ctx;
    cancel_base_ = cancel;
    serve_ = std::thread([this] { serve_err_ = server_->Serve(base_); });
  }

  void TearDown() override {
    if (server_) {
      auto [ctx, cancel] = WithTimeout(Background(), 5s);
      (void)server_->Shutdown(ctx);
      cancel();
    }
    if (serve_.joinable()) serve_.join();
    if (cancel_base_) cancel_base_();
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  Context base_;
  CancelFunc cancel_base_;
  std::thread serve_;
  Error serve_err_;
};

TEST_F(ServerFixture, SmallAnswerInOneWriteAndKeepAlive) {
  Start([](Request& req, ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(R"({"path":")" + req.path + R"("})");
  });
  RawClient c("127.0.0.1", port_);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"path":"/a b"})");
    EXPECT_EQ(r.headers["content-length"], "15");
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_FALSE(r.headers.count("connection"));
  }
}

TEST_F(ServerFixture, FlushStreamsChunksAndBodyIsReadAsStream) {
  Start([](Request& req, ResponseWriter& w) {
    auto body = req.ReadAll();
    ASSERT_TRUE(body.has_value());
    w.WriteHeader(201);
    (void)w.Write("got:");
    (void)w.Flush();
    (void)w.Write(*body);
  });
  auto r = Do(port_, "POST", "/echo", "Expect: 100-continue\r\n", std::string(10000, 'x'));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(r.body, "got:" + std::string(10000, 'x'));

  RawClient c("127.0.0.1", port_);
  c.Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto chunked = c.ReadResponse();
  EXPECT_EQ(chunked.body, "got:abcde");
}

TEST_F(ServerFixture, AbortedStreamIsCutOffNotCompleted) {
  Start([](Request&, ResponseWriter& w) {
    (void)w.Write("part of a file");
    (void)w.Flush();
    w.AbortResponse();
    EXPECT_FALSE(w.Write("more").Ok());
  });
  RawClient c("127.0.0.1", port_);
  c.Send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.ReadResponse(std::chrono::seconds(5));
  EXPECT_EQ(r.status, 200);
  // The chunked body never got its final chunk: the reader saw the
  // connection end inside it.
  EXPECT_EQ(r.body, "part of a file");
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerFixture, DeclaredContentLengthStreamsWithoutChunks) {
  Start([](Request& req, ResponseWriter& w) {
    std::size_t declared = req.path == "/short" ? 30000 : 20000;
    w.Header().Set("Content-Length", std::to_string(declared));
    for (int i = 0; i < 4; ++i) {
      ASSERT_FALSE(w.Write(std::string(5000, static_cast<char>('a' + i))));
      ASSERT_FALSE(w.Flush());
    }
    if (req.path == "/over") EXPECT_TRUE(Is(w.Write("x"), ErrContentLength));
  });
  RawClient c("127.0.0.1", port_);
  for (const char* path : {"/exact", "/over"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], "20000");
    EXPECT_FALSE(r.headers.count("transfer-encoding"));
    EXPECT_EQ(r.body.size(), 20000u);
    EXPECT_EQ(r.body.substr(15000), std::string(5000, 'd'));
  }
  // A body left shorter than declared ends its connection.
  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerFixture, OversizedHeaderBlockGets431) {
  ServerOptions opts;
  opts.max_header_bytes = 8192;
  Start([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, opts);
  // Within the limit plus the allowance: served.
  auto ok = Do(port_, "GET", "/", "X-Big: " + std::string(8192 + 1000, 'a') + "\r\n");
  EXPECT_EQ(ok.status, 200);
  auto r = Do(port_, "GET", "/", "X-Big: " + std::string(8192 + 5000, 'a') + "\r\n");
  EXPECT_EQ(r.status, 431);
}

TEST_F(ServerFixture, SingleHugeHeaderFieldWithinLimitIsServed) {
  ServerOptions opts;
  opts.max_header_bytes = 1 << 20;
  Start([](Request& req, ResponseWriter& w) {
    (void)w.Write(std::to_string(req.headers.Get("X-Big").size()));
  }, opts);
  // Far beyond 64 KiB in one field: counted against the block limit only.
  auto ok = Do(port_, "GET", "/", "X-Big: " + std::string(300000, 'a') + "\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "300000");
  auto over = Do(port_, "GET", "/", "X-Big: " + std::string((1 << 20) + 5000, 'a') + "\r\n");
  EXPECT_EQ(over.status, 431);
}

TEST_F(ServerFixture, ClientGoingAwayCancelsRequestContext) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
  Start([&](Request& req, ResponseWriter&) {
    started = true;
    cancelled = req.ctx.WaitFor(5s);
  });
  {
    RawClient c("127.0.0.1", port_);
    c.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    while (!started) std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 500 && !cancelled; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cancelled.load());
}

TEST_F(ServerFixture, ShutdownWaitsForActiveRequestAndBaseCancelReachesIt) {
  std::atomic<bool> started{false};
  std::atomic<bool> saw_cancel{false};
  Start([&](Request& req, ResponseWriter& w) {
    started = true;
    saw_cancel = req.ctx.WaitFor(5s);
    std::this_thread::sleep_for(100ms);
    (void)w.Write("done");
  });
  RawClient idle("127.0.0.1", port_);  // idle connection: closed by Shutdown
  RawClient busy("127.0.0.1", port_);
  busy.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!started) std::this_thread::sleep_for(1ms);

  cancel_base_();  // what a termination signal does
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  EXPECT_TRUE(server_->Shutdown(ctx).Ok());
  cancel();
  EXPECT_TRUE(saw_cancel.load());
  auto r = busy.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(idle.WaitClosed());
  serve_.join();
  EXPECT_TRUE(Is(serve_err_, ErrServerClosed));
  EXPECT_EQ(serve_err_.Text(), "http: Server closed");
}

TEST_F(ServerFixture, ShutdownDeadlineReportsContextError) {
  // Shared with the handler, which may still be unwinding after the test.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  Start([started, release](Request&, ResponseWriter&) {
    *started = true;
    // Ignores its context on purpose, and outlasts the shutdown deadline.
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  RawClient busy("127.0.0.1", port_);
  busy.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!*started) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  EXPECT_TRUE(Is(server_->Shutdown(ctx), ErrDeadlineExceeded));
  cancel();
  *release = true;
}

TEST(Server, AddressInUse) {
  Server first({.address = "127.0.0.1:0"}, [](Request&, ResponseWriter&) {});
  auto port = first.Listen();
  ASSERT_TRUE(port.has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  Server second({.address = addr}, [](Request&, ResponseWriter&) {});
  Error err = second.ListenAndServe(Background());
  EXPECT_EQ(err.Text(), "listen tcp " + addr + ": bind: address already in use");
}

class RouterFixture : public ServerFixture {
 protected:
  void SetUp() override {
    router_.Use([this](RequestContext& c) {
      c.Next();
      std::lock_guard lock(mu_);
      seen_.push_back(std::to_string(c.writer.Status()) + " " + c.FullPath());
    });
    router_.Use(Recovery([this](std::string_view report) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(report);
    }));
    auto api = router_.Group("/api/v1");
    api.GET("/info", {[](RequestContext& c) { c.String(200, "info"); }});
    api.POST("/archive/:id/:page_name/export", {[](RequestContext& c) {
               c.String(200, std::string(c.Param("id")) + "|" + std::string(c.Param("page_name")));
             }});
    api.GET("/boom", {[](RequestContext&) -> void { throw std::runtime_error("bad"); }});
    router_.GET("/swagger/*any", {[](RequestContext& c) { c.String(200, c.Param("any")); }});
    Start(router_.AsHandler());
  }

  Router router_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::vector<std::string> reports_;
};

TEST_F(RouterFixture, RoutesParamsRedirectsAndNotFound) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/api/v1/info", 200, "info", ""},
      {"POST", "/api/v1/info", 404, "404 page not found", ""},
      {"GET", "/api/v1/info/", 301, "<a href=\"/api/v1/info\">Moved Permanently</a>.\n\n",
       "/api/v1/info"},
      {"GET", "/api/v1/info/?a=1", 301, nullptr, "/api/v1/info?a=1"},
      {"POST", "/api/v1/archive/7/p1/export/", 307, "", "/api/v1/archive/7/p1/export"},
      {"POST", "/api/v1/archive/7/p1/export", 200, "7|p1", ""},
      {"POST", "/api/v1/archive//p1/export", 200, "|p1", ""},
      {"GET", "/swagger/index.html", 200, "/index.html", ""},
      {"GET", "/swagger", 301, nullptr, "/swagger/"},
      {"GET", "/nothing", 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = Do(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body) EXPECT_EQ(r.body, c.body);
    if (*c.location) EXPECT_EQ(r.headers["location"], c.location);
    if (c.status == 404) EXPECT_EQ(r.headers["content-type"], "text/plain");
  }
  std::lock_guard lock(mu_);
  // Global stages ran for the unknown paths too, not for redirects.
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "404 "), 2);
}

TEST_F(RouterFixture, RecoveryAnswers500AndOuterStagesSeeIt) {
  auto r = Do(port_, "GET", "/api/v1/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"Message":"internal server error"})");
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  std::lock_guard lock(mu_);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("panic recovered"), std::string::npos);
  EXPECT_NE(reports_[0].find("bad"), std::string::npos);
  EXPECT_EQ(seen_.back(), "500 /api/v1/boom");
}

}  // namespace
}  // namespace platform::http
