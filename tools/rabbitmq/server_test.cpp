// The consumer server against the private test broker.

#include "tools/rabbitmq/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/amqp/testing/broker.h"
#include "tools/rabbitmq/context.h"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
namespace amqp = platform::amqp;

// Keeps every message; waits for a message to have been logged n times.
class RecordingLogger final : public Logger {
 public:
  void VLogWithCtx(const platform::Context&, platform::log::Level, fmt::string_view format,
                   fmt::format_args args) const override {
    std::lock_guard lock(mu_);
    messages_.push_back(fmt::vformat(format, args));
    cv_.notify_all();
  }
  bool WaitCount(const std::string& message, int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return countLocked(message) >= n; });
  }
  int Count(const std::string& message) const {
    std::lock_guard lock(mu_);
    return countLocked(message);
  }

 private:
  int countLocked(const std::string& message) const {
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), message));
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> messages_;
};

constexpr const char* kStarted = "tools rabbitmq Server ListenAndServe started listening";

class ConsumerServer : public testing::Test {
 protected:
  void SetUp() override {
    auto b = amqp::testing::LoadTestBroker();
    ASSERT_TRUE(b) << b.error().Text();
    broker_ = *b;
    cfg_ = broker_.ClientConfig();
    auto dialed = amqp::Connection::Dial(platform::Background(), cfg_);
    ASSERT_TRUE(dialed) << dialed.error().Text();
    amqp::Config cfg = cfg_;
    conn_ = Connection::NewConnection(
        *dialed, [cfg] { return amqp::Connection::Dial(platform::Background(), cfg); },
        {ConnectionWithLogger({.Logger = std::make_shared<nopLogger>()})});

    router_ = std::make_shared<Router>();
    router_->Group({.Name = "r7-test-consumer", .Kind = "topic"},
                   {.Name = "r7-test-consumer-queue", .AutoDelete = true}, {.PrefetchCount = 1},
                   {.ConsumerName = "r7-test"})
        .Route("job.*", [this](DeliveryContext& c) {
          {
            std::unique_lock lock(mu_);
            received_.push_back(c.Delivery.body);
            cv_.notify_all();
            cv_.wait(lock, [&] { return !hold_; });
          }
          c.Ack();
        });
    server_ = NewServer(conn_, router_, {ServerWithLogger(logger_)});
    std::tie(serve_ctx_, cancel_serve_) = platform::WithCancel(platform::Background());
  }
  void TearDown() override {
    cancel_serve_();
    if (serve_.valid()) serve_.wait();
    {
      std::lock_guard lock(mu_);
      hold_ = false;
      cv_.notify_all();
    }
    server_.reset();
    // The consumers go with the connection, so a failed test leaves none
    // behind to take the next test's messages.
    if (conn_) conn_->Close(platform::Background());
  }

  // Runs ListenAndServe on a task of its own until the test ends.
  void Serve() {
    serve_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(serve_ctx_); });
  }

  // Waits until the group's queue has a consumer: the server has declared,
  // bound and consumed.
  bool WaitConsumer() {
    auto ctx = platform::Background();
    auto conn = amqp::Connection::Dial(ctx, cfg_).value();
    for (int i = 0; i < 600; ++i) {
      auto ch = conn->OpenChannel(ctx).value();
      auto q = ch->QueueDeclare(ctx, {.name = "r7-test-consumer-queue", .passive = true});
      if (q && q->consumers > 0) return true;
      if (!ch->IsClosed()) (void)ch->Close(ctx);
      ctx.WaitFor(100ms);
    }
    return false;
  }

  // Publishes body under key to the group's exchange on a connection of its own.
  void Publish(const std::string& key, const std::string& body) {
    auto ctx = platform::Background();
    auto conn = amqp::Connection::Dial(ctx, cfg_).value();
    auto ch = conn->OpenChannel(ctx).value();
    amqp::Publishing msg;
    msg.body = body;
    ASSERT_FALSE(ch->Publish(ctx, "r7-test-consumer", key, false, false, msg));
    (void)ch->Close(ctx);
    (void)conn->Close(ctx);
  }
  bool WaitReceived(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return received_.size() >= n; });
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  amqp::testing::TestBroker broker_;
  amqp::Config cfg_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::unique_ptr<Server> server_;
  platform::Context serve_ctx_;
  platform::CancelFunc cancel_serve_ = [] {};
  std::future<platform::Error> serve_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  bool hold_ = false;
};

TEST_F(ConsumerServer, ServesAgainAfterReconnectionAndShutsDown) {
  Serve();
  ASSERT_TRUE(logger_->WaitCount(kStarted, 1));
  ASSERT_TRUE(WaitConsumer());
  Publish("job.one", "first");
  Publish("other", "unrouted");  // bound to no key: never reaches the queue
  ASSERT_TRUE(WaitReceived(1));

  // The broker drops our connection; the connection comes back and the next
  // pass declares, binds and consumes again on new channels.
  std::string local = conn_->LocalAddr();
  auto port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
  ASSERT_FALSE(broker_.CloseClientConnection(port, "test drops the connection"));
  ASSERT_TRUE(logger_->WaitCount(kStarted, 2));
  ASSERT_TRUE(WaitConsumer());
  Publish("job.two", "second");
  ASSERT_TRUE(WaitReceived(2));
  EXPECT_EQ(Received(), (std::vector<std::string>{"first", "second"}));

  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 30s);
  EXPECT_FALSE(server_->Shutdown(ctx));
  cancel();
  ASSERT_EQ(serve_.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(serve_.get());  // the close by Shutdown carries no error
  EXPECT_FALSE(conn_->IsAlive());
}

TEST_F(ConsumerServer, ShutdownWithShortDeadlineIsInterruptedAndStillCloses) {
  hold_ = true;  // the handler keeps its worker busy
  Serve();
  ASSERT_TRUE(logger_->WaitCount(kStarted, 1));
  ASSERT_TRUE(WaitConsumer());
  Publish("job.slow", "slow");
  ASSERT_TRUE(WaitReceived(1));

  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 200ms);
  auto start = platform::Clock::now();
  platform::Error err = server_->Shutdown(ctx);
  cancel();
  EXPECT_EQ(err.Text(), "tools rabbitmq Server Shutdown interrupted");
  EXPECT_LT(platform::Clock::now() - start, 10s);
  EXPECT_FALSE(conn_->IsAlive());
  ASSERT_EQ(serve_.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace tools::rabbitmq
