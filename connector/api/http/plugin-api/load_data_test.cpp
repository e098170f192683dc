// The load-data handlers over a real server on loopback, with a connector
// whose load the test controls: what the stream does when the client goes
// away or the load fails.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "connector/api/http/plugin-api/handler.h"
#include "platform/http/recovery.h"
#include "platform/http/response_writer_wrapper.h"
#include "platform/http/server.h"
#include "platform/http/testing/loopback_server.h"
#include "platform/http/testing/raw_client.h"
#include "platform/log/entry.h"
#include "platform/log/hook.h"
#include "platform/log/testing/log_lines.h"
#include "tools/logging/system-logger/system_logger.h"

namespace plugin_api {
namespace {

namespace puc = plugin_use_case;
namespace pc = tools::plugin_client;
using platform::http::RequestContext;
using namespace std::chrono_literals;

using platform::log::testing::LogLines;

// A connector whose load runs `load` on a task of its own, as the real one
// does, and reports when that task has ended.
class TestLoader final : public puc::Interface {
 public:
  using Load = std::function<void(const platform::Context&, const puc::LoadStreams&)>;
  explicit TestLoader(Load load) : load_(std::move(load)) {}
  // A load with the product's queues (NewLoadStreams) that runs `first`
  // before LoadData returns, so that what it sends waits in the queue
  // before the handler looks, and then `load` on its own task.
  TestLoader(Load first, Load load) : first_(std::move(first)), load_(std::move(load)) {}

  platform::Error CheckConnection(const platform::Context&, const pc::ConnectRequest&) const override {
    return {};
  }
  platform::Result<pc::GetColumnsResponse> GetColumns(const platform::Context&,
                                                      const pc::GetColumnsRequest&) const override {
    return pc::GetColumnsResponse{};
  }
  pc::InfoResponse Info(const platform::Context&) const override { return {}; }
  puc::LoadStreams LoadData(const platform::Context& ctx, const pc::LoadDataRequest& req) const override {
    puc::LoadStreams streams{std::make_shared<platform::Channel<pc::DataChunk>>(),
                             std::make_shared<platform::Channel<platform::Error>>()};
    if (first_) {
      streams = puc::NewLoadStreams(req.Limit);
      first_(ctx, streams);
    }
    // The task owns what it uses: it may outlive the test's fixture.
    std::thread([load = load_, ended = ended_, ctx, streams] {
      load(ctx, streams);
      streams.data->Close();
      streams.errors->Close();
      try {
        ended->set_value();
      } catch (const std::future_error&) {  // a later load: the first one counts
      }
    }).detach();
    return streams;
  }

  // Ready once the first load's task has ended.
  std::shared_future<void> ended() const { return ended_future_; }

 private:
  Load first_;
  Load load_;
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended_future_ = ended_->get_future().share();
};

// A chunk of one row.
pc::DataChunk Chunk(int i, bool complete = false) {
  tools::types::DataType rows = tools::types::DataType::Empty();
  rows.Add(tools::types::Row{{"0", std::int64_t{i}}});
  return pc::DataChunk{std::move(rows), i, 100, complete, ""};
}

class LoadDataHandlerTest : public ::testing::Test {
 protected:
  void Start(TestLoader::Load load) { Start(std::make_shared<TestLoader>(std::move(load))); }
  void Start(std::shared_ptr<TestLoader> loader) {
    tools::logging::System().Replace(tools::logging::system_logger::NewSystemLogger(
        "r7-office", 0, "test", platform::log::Level::kInfo, {log_}));
    loader_ = std::move(loader);
    auto handler = NewHandler(rest_service::NewRestService(), loader_);
    router_.Use(platform::http::Recovery([this](std::string_view report) {
      std::lock_guard lock(mu_);
      faults_.emplace_back(report);
    }));
    // Counts the handlers' writes of body bytes; the server's writer is put
    // back on every way out, a fault that the recovery stage answers too.
    router_.Use([this](RequestContext& c) {
      CountingWriter counting(c.CurrentWriter(), writes_);
      struct Restore {
        RequestContext& c;
        platform::http::ResponseWriter& previous;
        ~Restore() { c.SetWriter(previous); }
      } restore{c, c.SetWriter(counting)};
      c.Next();
    });
    router_.POST("/load-data", {[handler](RequestContext& c) { handler->LoadDataMiddleware(c); },
                                [handler](RequestContext& c) { handler->LoadData(c); }});
    // A route that wrongly leaves out the middleware.
    router_.POST("/load-data-alone", {[handler](RequestContext& c) { handler->LoadData(c); }});
    server_ = std::make_unique<platform::http::testing::LoopbackServer>(router_, base_);
    port_ = server_->port();
  }

  // Sends the load request on a fresh connection.
  std::unique_ptr<platform::http::testing::RawClient> Post() const {
    auto client = std::make_unique<platform::http::testing::RawClient>("127.0.0.1", port_);
    EXPECT_TRUE(client->Send("POST /load-data HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                             std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody)));
    return client;
  }

  void TearDown() override {
    server_.reset();
    tools::logging::System().Replace(tools::logging::system_logger::NewSystemLogger(
        "r7-office", 0, "test", platform::log::Level::kInfo, {}));
  }

  static constexpr std::string_view kBody = R"({"connect_fields":[],"query_fields":[],"limit":1})";

  // Passes everything on and counts the calls of Write.
  class CountingWriter final : public platform::http::ResponseWriterWrapper {
   public:
    CountingWriter(platform::http::ResponseWriter& target, std::atomic<int>& writes)
        : ResponseWriterWrapper(target), writes_(writes) {}
    platform::Error Write(std::string_view data) override {
      ++writes_;
      return ResponseWriterWrapper::Write(data);
    }

   private:
    std::atomic<int>& writes_;
  };

  std::atomic<int> writes_{0};
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  // Every request's context descends from it: cancelling it is what a
  // termination signal does.
  platform::Context base_;
  platform::CancelFunc stop_ = [this] {
    auto [ctx, cancel] = platform::WithCancel(platform::Background());
    base_ = ctx;
    return cancel;
  }();
  std::mutex mu_;
  std::vector<std::string> faults_;  // guarded by mu_
  std::shared_ptr<TestLoader> loader_;
  platform::http::Router router_;
  std::unique_ptr<platform::http::testing::LoopbackServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(LoadDataHandlerTest, ClientGoneAfterTheFirstChunkEndsTheLoad) {
  std::atomic<int> sent{0};
  Start([&sent](const platform::Context& ctx, const puc::LoadStreams& s) {
    // Sends until a send fails: a load far longer than the client waits for.
    for (int i = 0; !s.data->Send(ctx, Chunk(i)); ++i) sent = i + 1;
  });
  platform::http::testing::RawClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.Send("POST /load-data HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody)));
  // The first chunk has arrived whole: hang up.
  ASSERT_TRUE(client.ReadUntil(R"("error":""})"));
  client.Close();

  // The load's task ends: its next send fails once the stream is over.
  ASSERT_EQ(loader_->ended().wait_for(10s), std::future_status::ready);
  const int after = sent;
  // The handler, on its own worker, logs why the stream ended.
  auto logged = [this] {
    const std::string log = log_->Text();
    return log.find("client gone in middle of stream") != std::string::npos ||
           log.find("context canceled") != std::string::npos ||
           log.find("plugin_api Handler LoadData writeChunk failed") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!logged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logged()) << log_->Text();
  // Far fewer chunks than a stream left running would have taken.
  EXPECT_LT(after, 100000);
}

TEST_F(LoadDataHandlerTest, ErrorChunkCarriesTheInnermostCause) {
  Start([](const platform::Context& ctx, const puc::LoadStreams& s) {
    if (s.data->Send(ctx, Chunk(1))) return;
    (void)s.errors->Send(ctx, platform::Wrap(platform::Wrap(platform::Error::New("disk on fire"),
                                                            "module_use_case useCase readAndSend Read failed"),
                                             "plugin_use_case useCase read readAndSend failed"));
  });
  auto r = platform::http::testing::Do(port_, "POST", "/load-data", "", kBody);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":[{"0":1}],"progress":1,"total":100,"complete":false,"error":""})"
            R"({"data":null,"progress":0,"total":0,"complete":false,"error":"disk on fire"})");
  EXPECT_NE(log_->Text().find("plugin_use_case useCase read readAndSend failed: module_use_case useCase "
                              "readAndSend Read failed: disk on fire"),
            std::string::npos);
}

// How a stream ends decides how its answer ends: a complete chunk or an
// error chunk is a proper end (the last chunk of the chunked body follows,
// the connection stays); a load that stops without either is cut short, and
// the answer is cut off with it, so that the client can tell.
TEST_F(LoadDataHandlerTest, OnlyAProperEndCompletesTheAnswer) {
  struct Case {
    const char* name;
    std::function<void(const platform::Context&, const puc::LoadStreams&)> load;
    std::string body;
    bool complete;
  };
  const std::string first = R"({"data":[{"0":1}],"progress":1,"total":100,"complete":false,"error":""})";
  const Case cases[] = {
      {"complete chunk",
       [](const platform::Context& ctx, const puc::LoadStreams& s) {
         if (s.data->Send(ctx, Chunk(1))) return;
         (void)s.data->Send(ctx, Chunk(2, true));
       },
       first + R"({"data":[{"0":2}],"progress":2,"total":100,"complete":true,"error":""})", true},
      {"error chunk",
       [](const platform::Context& ctx, const puc::LoadStreams& s) {
         if (s.data->Send(ctx, Chunk(1))) return;
         (void)s.errors->Send(ctx, platform::Error::New("bad record"));
       },
       first + R"({"data":null,"progress":0,"total":0,"complete":false,"error":"bad record"})", true},
      // Its context ended on the other side: the stream ends instead of
      // waiting forever, but not as a whole one.
      {"no last chunk",
       [](const platform::Context& ctx, const puc::LoadStreams& s) { (void)s.data->Send(ctx, Chunk(1)); },
       first, false},
  };
  std::size_t i = 0;
  Start([&cases, &i](const platform::Context& ctx, const puc::LoadStreams& s) { cases[i].load(ctx, s); });
  for (; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto client = Post();
    auto r = client->ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.complete, c.complete);
    // A cut-off answer closes its connection; a whole one keeps it.
    EXPECT_EQ(client->WaitClosed(c.complete ? 200ms : 5000ms), !c.complete);
  }
}

// A termination signal cancels every request: a stream in progress then
// ends with the chunks sent whole and without the last chunk of the body,
// on a connection that closes.
TEST_F(LoadDataHandlerTest, StreamCancelledMidwayIsCutOffAfterWholeChunks) {
  std::atomic<int> sent{0};
  Start([&sent](const platform::Context& ctx, const puc::LoadStreams& s) {
    for (int i = 0; !s.data->Send(ctx, Chunk(i)); ++i) sent = i + 1;
  });
  auto client = Post();
  ASSERT_TRUE(client->ReadUntil(R"("progress":3,)"));
  stop_();
  auto r = client->ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(client->WaitClosed());
  // The chunks that arrived are whole JSON texts.
  ASSERT_FALSE(r.body.empty());
  EXPECT_TRUE(r.body.ends_with(R"("complete":false,"error":""})")) << r.body;
  ASSERT_EQ(loader_->ended().wait_for(10s), std::future_status::ready);
}

// What the load has queued goes out in one write, in order, up to and
// including the complete chunk.
TEST_F(LoadDataHandlerTest, QueuedChunksGoOutInOneWrite) {
  const int n = static_cast<int>(puc::LoadQueueCapacity(1));
  ASSERT_GT(n, 1);
  std::string expect;
  for (int i = 0; i < n; ++i) {
    pc::DataChunk chunk = Chunk(i, i == n - 1);
    ASSERT_FALSE(appendChunk(chunk, &expect));
  }
  Start(std::make_shared<TestLoader>(
      [n](const platform::Context& ctx, const puc::LoadStreams& s) {
        for (int i = 0; i < n; ++i) ASSERT_FALSE(s.data->Send(ctx, Chunk(i, i == n - 1)));
      },
      [](const platform::Context&, const puc::LoadStreams&) {}));
  auto r = platform::http::testing::Do(port_, "POST", "/load-data", "", kBody);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, expect);
  EXPECT_EQ(writes_, 1);
}

// A load queues its chunks and then fails: however the handler's looks at
// the two queues fall between the sends, every chunk goes out before the
// error chunk, and the error chunk is last.
TEST_F(LoadDataHandlerTest, ErrorChunkFollowsEveryQueuedChunk) {
  constexpr int kChunks = 40;
  std::string expect;
  for (int i = 0; i < kChunks; ++i) {
    pc::DataChunk chunk = Chunk(i);
    ASSERT_FALSE(appendChunk(chunk, &expect));
  }
  expect += R"({"data":null,"progress":0,"total":0,"complete":false,"error":"bad record"})";
  Start(std::make_shared<TestLoader>([](const platform::Context&, const puc::LoadStreams&) {},
                                     [](const platform::Context& ctx, const puc::LoadStreams& s) {
                                       for (int i = 0; i < kChunks; ++i) {
                                         if (s.data->Send(ctx, Chunk(i))) return;
                                       }
                                       (void)s.errors->Send(ctx, platform::Error::New("bad record"));
                                     }));
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE(run);
    auto r = platform::http::testing::Do(port_, "POST", "/load-data", "", kBody);
    ASSERT_EQ(r.body, expect);
    EXPECT_TRUE(r.complete);
  }
}

// A client that reads nothing stops the load: once the socket's buffers and
// the queue are full, the load's sends wait.
TEST_F(LoadDataHandlerTest, ClientThatDoesNotReadStopsTheLoad) {
  std::atomic<int> sent{0};
  Start(std::make_shared<TestLoader>([](const platform::Context&, const puc::LoadStreams&) {},
                                     [&sent](const platform::Context& ctx, const puc::LoadStreams& s) {
                                       const std::string text(1000, 'x');
                                       for (int i = 0;; ++i) {
                                         tools::types::DataType rows = tools::types::DataType::Empty();
                                         rows.Add(tools::types::Row{{"0", text}});
                                         if (s.data->Send(ctx, pc::DataChunk{std::move(rows), i, 0, false, ""})) {
                                           return;
                                         }
                                         sent = i + 1;
                                       }
                                     }));
  auto client = Post();
  ASSERT_TRUE(client->ReadUntil("\r\n\r\n"));
  // Until the load stands still.
  int before = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       sent != before && std::chrono::steady_clock::now() < deadline;) {
    before = sent;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(sent, before);
  // Some megabytes of socket buffers and the queue: far from endless.
  EXPECT_LT(sent, 50000);
  client->Close();
  ASSERT_EQ(loader_->ended().wait_for(10s), std::future_status::ready);
}

TEST_F(LoadDataHandlerTest, MissingStoredRequestIsAFaultAnswered500) {
  Start([](const platform::Context&, const puc::LoadStreams&) {});
  auto r = platform::http::testing::Do(port_, "POST", "/load-data-alone", "", kBody);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"Message":"internal server error"})");
  std::lock_guard lock(mu_);
  ASSERT_EQ(faults_.size(), 1u);
  EXPECT_NE(faults_[0].find("no request stored under \"body\""), std::string::npos) << faults_[0];
}

}  // namespace
}  // namespace plugin_api
