#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/recovery.h"
#include "platform/http/router.h"
#include "platform/http/testing/raw_client.h"
#include "platform/testing/sanitizer.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Do;
using testing::RawClient;
using testing::RawResponse;

// A one-shot signal between a handler and its test. Shared by ownership, so a
// handler that outlives its test still has it.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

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

// The voluntary context switches of every thread of this process so far.
long VoluntarySwitches() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// An idle server without a read timeout sleeps: its threads wake a few
// times a second at most, not every few milliseconds.
TEST_F(ServerFixture, IdleServerBarelyWakesUp) {
  Start([](Request&, ResponseWriter& w) { (void)w.Write("ok"); });
  // The first request's busy spell passes first.
  ASSERT_EQ(Do(port_, "GET", "/").status, 200);
  std::this_thread::sleep_for(1200ms);
  const long before = VoluntarySwitches();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(VoluntarySwitches() - before, 30);
}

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

// The client's connection breaks while the handler runs: the request's
// context is cancelled and the writer says so, whether the body was read by
// the handler or bytes of a pipelined request wait behind it.
TEST_F(ServerFixture, ClientGoingAwayCancelsRequestAndShowsInWriter) {
  struct Outcome {
    Event started, finished;
    std::atomic<bool> cancelled{false}, gone{false};
  };
  auto current = std::make_shared<std::shared_ptr<Outcome>>();
  auto mu = std::make_shared<std::mutex>();
  Start([current, mu](Request& req, ResponseWriter& w) {
    std::shared_ptr<Outcome> o;
    {
      std::lock_guard lock(*mu);
      o = *current;
    }
    if (req.path != "/slow") return;
    if (req.method == "POST") ASSERT_TRUE(req.ReadAll().has_value());
    o->started.Set();
    o->cancelled = req.ctx.WaitFor(5s);
    o->gone = w.ClientGone();
    EXPECT_FALSE(w.Write("late").Ok() && w.Flush().Ok());
    o->finished.Set();
  });
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no body", "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"body read by the handler", "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"},
      {"pipelined request behind", "GET /slow HTTP/1.1\r\nHost: t\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = std::make_shared<Outcome>();
    {
      std::lock_guard lock(*mu);
      *current = o;
    }
    {
      RawClient client("127.0.0.1", port_);
      ASSERT_TRUE(client.Send(c.bytes));
      ASSERT_TRUE(o->started.Wait());
      client.Reset();
    }
    ASSERT_TRUE(o->finished.Wait());
    EXPECT_TRUE(o->cancelled.load());
    EXPECT_TRUE(o->gone.load());
  }
}

// A client that shut down its sending side after the request (`nc -N`)
// still gets its whole answer, streamed or not, and the connection then
// closes; one that closed altogether shows as gone at the first write that
// fails.
TEST_F(ServerFixture, HalfClosedClientGetsItsAnswer) {
  auto write_failed_gone = std::make_shared<std::atomic<int>>(0);
  Start([=](Request& req, ResponseWriter& w) {
    const bool cancelled = req.ctx.WaitFor(100ms);
    if (req.path == "/stream") {
      for (int i = 0; i < 3; ++i) {
        (void)w.Write("part" + std::to_string(i) + ";");
        (void)w.Flush();
      }
    } else if (req.path == "/until-gone") {
      for (int i = 0; i < 500; ++i) {
        if (!w.Write(std::string(8192, 'x')).Ok() || !w.Flush().Ok()) break;
        std::this_thread::sleep_for(2ms);
      }
      if (w.ClientGone()) ++*write_failed_gone;
    } else {
      auto body = req.ReadAll();
      (void)w.Write(cancelled ? "cancelled" : "body=" + (body ? *body : "?"));
    }
  });
  const struct {
    const char* name;
    std::string bytes;
    std::string body;
  } cases[] = {
      {"get", "GET /x HTTP/1.1\r\nHost: t\r\n\r\n", "body="},
      {"post", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", "body=hello"},
      {"stream", "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n", "part0;part1;part2;"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::string(c.name) + " try " + std::to_string(i));
      RawClient client("127.0.0.1", port_);
      ASSERT_TRUE(client.Send(c.bytes));
      client.ShutdownWrite();
      RawResponse r = client.ReadResponse();
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.complete);
      EXPECT_EQ(r.body, c.body);
      EXPECT_TRUE(client.WaitClosed());
    }
  }
  {
    RawClient client("127.0.0.1", port_);
    ASSERT_TRUE(client.Send("GET /until-gone HTTP/1.1\r\nHost: t\r\n\r\n"));
    client.Close();
  }
  for (int i = 0; i < 5000 && write_failed_gone->load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(write_failed_gone->load(), 1);
}

// Connections that send part of a request and stall hold no thread: a
// normal request is answered at once while hundreds wait, even with a small
// cap on threads, and the threads stay few.
TEST_F(ServerFixture, StalledRequestsHoldNoThread) {
  ServerOptions opts;
  opts.max_workers = 4;
  auto bodies = std::make_shared<std::atomic<int>>(0);
  Start(
      [=](Request& req, ResponseWriter& w) {
        auto body = req.ReadAll();
        if (body && !body->empty()) ++*bodies;
        (void)w.Write(body ? *body : "?");
      },
      opts);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 300; ++i) {
    stalled.push_back(std::make_unique<RawClient>("127.0.0.1", port_));
    ASSERT_TRUE(stalled.back()->connected());
    // Half a header, or a whole header with one byte of a ten-byte body.
    ASSERT_TRUE(stalled.back()->Send(i % 2 ? "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nx"
                                            : "GET / HTTP/1.1\r\nHo"));
  }
  const auto t0 = std::chrono::steady_clock::now();
  RawResponse r = Do(port_, "POST", "/", "", "ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ping");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The stalled ones complete later and are served.
  for (int i = 1; i < 300; i += 2) ASSERT_TRUE(stalled[i]->Send("123456789"));
  for (int i = 1; i < 300; i += 2) EXPECT_EQ(stalled[i]->ReadResponse().body, "x123456789");
  EXPECT_EQ(bodies->load(), 151);
}

// A watcher armed for one request never marks the next request on the same
// connection, pipelined or sent after the answer, as abandoned.
TEST_F(ServerFixture, NextRequestOnConnectionIsNotTakenForGone) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  auto gone = std::make_shared<std::atomic<int>>(0);
  Start([cancelled, gone](Request& req, ResponseWriter& w) {
    if (req.path == "/wait") {
      if (req.ctx.WaitFor(300ms)) ++*cancelled;
    }
    if (w.ClientGone()) ++*gone;
    (void)w.Write(req.path);
  });
  RawClient c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().body, "/fast");
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().body, "/wait");
  // Pipelined: the second and third requests arrive while the first runs;
  // answers come back in order.
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\nGET /a HTTP/1.1\r\nHost: t\r\n\r\n"
                     "GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().body, "/wait");
  EXPECT_EQ(c.ReadResponse().body, "/a");
  EXPECT_EQ(c.ReadResponse().body, "/b");
  EXPECT_EQ(cancelled->load(), 0);
  EXPECT_EQ(gone->load(), 0);
}

// Handler threads are reused; at the cap a request is answered 503 and its
// connection closed, and serving goes on once a worker is free again.
TEST_F(ServerFixture, WorkersAreReusedAndBoundedWith503) {
  auto release = std::make_shared<Event>();
  auto blocked = std::make_shared<std::atomic<int>>(0);
  auto mu = std::make_shared<std::mutex>();
  auto threads = std::make_shared<std::set<std::thread::id>>();
  ServerOptions opts;
  opts.max_workers = 2;
  Start(
      [=](Request& req, ResponseWriter& w) {
        {
          std::lock_guard lock(*mu);
          threads->insert(std::this_thread::get_id());
        }
        if (req.path == "/block") {
          ++*blocked;
          release->Wait();
        }
        (void)w.Write("ok");
      },
      opts);
  // One request after another: a worker that has not quite gone idle after
  // its answer may still count as busy, so a refusal is retried.
  for (int i = 0, refused = 0; i < 50; ++i) {
    const int status = Do(port_, "GET", "/x").status;
    if (status == 503 && ++refused < 50) --i;
    else ASSERT_EQ(status, 200);
  }
  {
    std::lock_guard lock(*mu);
    EXPECT_LE(threads->size(), 2u);
  }

  // Two requests take both workers; a request that came while a worker was
  // still finishing its last answer may itself have been refused: retry.
  std::vector<std::unique_ptr<RawClient>> holders;
  while (blocked->load() < 2) {
    auto c = std::make_unique<RawClient>("127.0.0.1", port_);
    ASSERT_TRUE(c->Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
    const int before = blocked->load();
    for (int i = 0; i < 1000 && blocked->load() == before; ++i) std::this_thread::sleep_for(1ms);
    if (blocked->load() > before) holders.push_back(std::move(c));
  }
  // However long the cap has been reached (past the supervisor's busy
  // spell), a new request is still answered at once.
  std::this_thread::sleep_for(1500ms);
  RawResponse busy;
  {
    RawClient c("127.0.0.1", port_);
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    busy = c.ReadResponse();
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers["connection"], "close");
  release->Set();
  for (auto& h : holders) EXPECT_EQ(h->ReadResponse().status, 200);
  EXPECT_EQ(Do(port_, "GET", "/x").status, 200);
}

// Handlers that block (on another server, say) do not hold up the requests
// behind them: more workers join while they wait.
TEST_F(ServerFixture, BlockedHandlersDoNotHoldUpOthers) {
  auto release = std::make_shared<Event>();
  auto blocked = std::make_shared<std::atomic<int>>(0);
  Start([=](Request& req, ResponseWriter& w) {
    if (req.path == "/block") {
      ++*blocked;
      release->Wait();
    }
    (void)w.Write("ok");
  });
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::make_unique<RawClient>("127.0.0.1", port_));
    ASSERT_TRUE(holders.back()->Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  for (int i = 0; i < 5000 && blocked->load() < 8; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(blocked->load(), 8);
  EXPECT_EQ(Do(port_, "GET", "/fast").status, 200);
  release->Set();
  for (auto& h : holders) EXPECT_EQ(h->ReadResponse().status, 200);
}

// A client that stops reading does not pin its handler: once the request's
// context ends, the blocked write fails.
TEST_F(ServerFixture, BlockedWriteEndsWithRequestContext) {
  auto result = std::make_shared<Error>();
  auto done = std::make_shared<Event>();
  auto started = std::make_shared<Event>();
  Start([=](Request&, ResponseWriter& w) {
    started->Set();
    const std::string piece(64 * 1024, 'x');
    Error err;
    for (int i = 0; i < 16 * 1024 && !err; ++i) err = w.Write(piece);
    *result = err;
    done->Set();
  });
  RawClient c("127.0.0.1", port_);  // never reads
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(started->Wait());
  cancel_base_();
  ASSERT_TRUE(done->Wait());
  EXPECT_TRUE(Is(*result, ErrCanceled)) << result->Text();
}

// A stream whose write fails when its request is cancelled (a shutdown)
// must not look whole, even when the handler ignores the failure and
// returns: the piece under way is finished or not sent at all, no last
// chunk follows, and the connection closes.
TEST_F(ServerFixture, CancelledStreamGetsNoLastChunk) {
  auto result = std::make_shared<Error>();
  auto done = std::make_shared<Event>();
  auto started = std::make_shared<Event>();
  Start([=](Request&, ResponseWriter& w) {
    (void)w.Flush();  // chunked from here on
    started->Set();
    const std::string piece(64 * 1024, 'x');
    Error err;
    for (int i = 0; i < 16 * 1024 && !err; ++i) err = w.Write(piece);
    *result = err;
    done->Set();
  });
  RawClient c("127.0.0.1", port_);  // does not read until the cancel
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(started->Wait());
  cancel_base_();
  // Everything up to the close, and no last chunk in it: chunk-size lines
  // here are "10000", so "0\r\n\r\n" can only be the last chunk.
  EXPECT_FALSE(c.ReadUntil("0\r\n\r\n", std::chrono::seconds(10)));
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_TRUE(done->Wait());
  EXPECT_TRUE(Is(*result, ErrCanceled)) << result->Text();
}

// The read timeout bounds each request from the end of the previous answer:
// a connection used within it keeps going; an idle one, or a body sent too
// slowly, ends.
TEST_F(ServerFixture, ReadTimeoutCountsPerRequest) {
  auto body_err = std::make_shared<Error>();
  auto done = std::make_shared<Event>();
  ServerOptions opts;
  // Wide margins: on a loaded machine a thread may wait a few hundred ms
  // for a core.
  opts.read_timeout = 1s;
  Start(
      [=](Request& req, ResponseWriter& w) {
        if (req.method == "POST") {
          auto body = req.ReadAll();
          if (!body) *body_err = body.error();
          done->Set();
        }
        (void)w.Write("ok");
      },
      opts);
  RawClient reused("127.0.0.1", port_);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(250ms);  // 1.25 s in all, each wait within the limit
    ASSERT_TRUE(reused.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(reused.ReadResponse().status, 200);
  }
  EXPECT_TRUE(reused.WaitClosed(4s));  // then idle past the limit

  // A small body is read before the handler runs: a client that stalls in
  // it is closed at the deadline without a handler seeing it.
  RawClient small("127.0.0.1", port_);
  ASSERT_TRUE(small.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(small.WaitClosed(4s));
  EXPECT_FALSE(done->Wait(0ms));

  // A large one is read by the handler, whose read ends at the deadline.
  RawClient large("127.0.0.1", port_);
  ASSERT_TRUE(large.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\nabc"));
  ASSERT_TRUE(done->Wait());
  EXPECT_EQ(body_err->Text(), "read: i/o timeout");
  EXPECT_TRUE(large.WaitClosed(4s));
}

// Out of descriptors, the accept loop pauses instead of spinning, says so
// once, and picks the waiting connections up when descriptors free up.
TEST_F(ServerFixture, DescriptorLimitPausesAccept) {
  // AddressSanitizer's runtime needs a descriptor of its own when a thread
  // starts (the server starts pollers on demand).
  if (R7_ASAN) GTEST_SKIP() << "the sanitizer runtime needs descriptors this test takes away";
  auto mu = std::make_shared<std::mutex>();
  auto lines = std::make_shared<std::vector<std::string>>();
  ServerOptions opts;
  opts.error_log = [=](std::string_view line) {
    std::lock_guard lock(*mu);
    lines->emplace_back(line);
  };
  Start([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, opts);
  // A worker exists, with the descriptors it keeps; the connection stays
  // open so that no descriptor frees up during the test.
  RawClient first("127.0.0.1", port_);
  ASSERT_TRUE(first.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(first.ReadResponse().status, 200);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlim_t open = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  rlimit low = saved;
  low.rlim_cur = open + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Take every descriptor left but one; the client takes that one, and the
  // server finds none for accepting it.
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  RawClient waiting("127.0.0.1", port_);
  ASSERT_TRUE(waiting.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto cpu = [] {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto cpu0 = cpu();
  std::this_thread::sleep_for(300ms);
  const auto spent = cpu() - cpu0;
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(spent, 100ms);
  EXPECT_EQ(waiting.ReadResponse().status, 200);
  std::lock_guard lock(*mu);
  ASSERT_EQ(lines->size(), 1u) << ::testing::PrintToString(*lines);
  EXPECT_EQ((*lines)[0], "http: Accept error: too many open files; retrying");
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

// Requests whose framing cannot be trusted are refused and their connection
// closed, so that nothing after them runs as a request of its own.
TEST_F(ServerFixture, RequestFramingTable) {
  auto mu = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<std::string>>();
  Start([=](Request& req, ResponseWriter& w) {
    auto body = req.ReadAll();
    {
      std::lock_guard lock(*mu);
      seen->push_back(req.path);
    }
    (void)w.Write(req.path + "|" + (body ? *body : "error"));
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* body;  // expected body of an accepted request
  } cases[] = {
      {"gzip coding", "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400, ""},
      {"unknown coding", "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, 400, ""},
      {"chunked not last", "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400, ""},
      {"coding before chunked", "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {"chunked on HTTP/1.0", "POST /a HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400, ""},
      {"length and coding", "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, ""},
      {"no Host", "GET /a HTTP/1.1\r\n\r\n", 400, ""},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n", 400, ""},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"absolute form", "GET http://t/abs%20x?q=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200, "/abs x|"},
      {"HTTP/1.0 without Host", "GET /old HTTP/1.0\r\n\r\n", 200, "/old|"},
      {"chunked body", "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n2\r\nab\r\n0\r\n\r\n", 200, "/c|ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client("127.0.0.1", port_);
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.ReadResponse();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) EXPECT_EQ(r.body, c.body);
    else EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(client.WaitClosed());
  }
  std::lock_guard lock(*mu);
  EXPECT_EQ(std::count(seen->begin(), seen->end(), "/smuggled"), 0);
  EXPECT_EQ(std::count(seen->begin(), seen->end(), "/a"), 0);
}

// What a handler puts in the header goes out as it asked, within what keeps
// the header block whole.
TEST_F(ServerFixture, HandlerHeadersTable) {
  auto write_err = std::make_shared<Error>();
  Start([=](Request& req, ResponseWriter& w) {
    if (req.path == "/inject") {
      w.Header().Set("X-Note", "a\r\nX-Injected: 1");
      (void)w.Write("body");
      *write_err = w.Flush();  // the header goes out here, or is refused
    } else if (req.path == "/stream") {
      // As the load stream does: its own keep-alive, then flushed pieces.
      w.Header().Set("Connection", "keep-alive");
      w.Header().Set("Transfer-Encoding", "chunked");
      (void)w.Flush();
      (void)w.Write("one");
      (void)w.Flush();
      (void)w.Write("two");
    } else if (req.path == "/small-chunked") {
      w.Header().Set("Transfer-Encoding", "chunked");
      (void)w.Write("tiny");
    } else if (req.path == "/close") {
      w.Header().Set("Connection", "close");
      (void)w.Write("bye");
    }
  });
  const struct {
    const char* target;
    int status;
    const char* body;
    const char* connection;
    const char* transfer_encoding;
    bool stays_open;
  } cases[] = {
      {"/inject", 500, "500 Internal Server Error", "close", "", false},
      {"/stream", 200, "onetwo", "keep-alive", "chunked", true},
      {"/small-chunked", 200, "tiny", "", "chunked", true},
      {"/close", 200, "bye", "close", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client("127.0.0.1", port_);
    ASSERT_TRUE(client.Send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = client.ReadResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["connection"], c.connection);
    EXPECT_EQ(r.headers["transfer-encoding"], c.transfer_encoding);
    EXPECT_FALSE(r.headers.count("x-injected"));
    if (c.stays_open) {
      ASSERT_TRUE(client.Send("GET /close HTTP/1.1\r\nHost: t\r\n\r\n"));
      EXPECT_EQ(client.ReadResponse().body, "bye");
    } else {
      EXPECT_TRUE(client.WaitClosed());
    }
  }
  EXPECT_TRUE(Is(*write_err, ErrInvalidHeader));
}

TEST(Server, ListenRefusesPortOutOfRange) {
  for (const char* port : {"70000", "-1", "65536", "x"}) {
    SCOPED_TRACE(port);
    const std::string addr = std::string("127.0.0.1:") + port;
    Server s({.address = addr}, [](Request&, ResponseWriter&) {});
    auto r = s.Listen();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "listen tcp " + addr + ": address " + port + ": invalid port");
  }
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
    api.GET("/boom-midstream", {[](RequestContext& c) -> void {
              (void)c.writer.Write("first part");
              (void)c.writer.Flush();
              throw std::runtime_error("bad");
            }});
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

// Once the status went out, a fault can no longer be answered 500: the
// answer is cut off instead of completed with an error body.
TEST_F(RouterFixture, RecoveryCutsOffAnAnswerAlreadyUnderWay) {
  RawClient c("127.0.0.1", port_);
  ASSERT_TRUE(c.Send("GET /api/v1/boom-midstream HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "first part");
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(c.WaitClosed());
  std::lock_guard lock(mu_);
  EXPECT_EQ(reports_.size(), 1u);
}

}  // namespace
}  // namespace platform::http
