#include "tools/rabbitmq/publisher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/amqp/testing/broker.h"
#include "tools/rabbitmq/connection.h"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Error;

// Keeps every record with the moment it was logged.
class CaptureLogger final : public Logger {
 public:
  struct Record {
    platform::log::Level level;
    std::string text;
    Clock::time_point at;
  };
  void VLogWithCtx(const platform::Context&, platform::log::Level level, fmt::string_view format,
                   fmt::format_args args) const override {
    std::lock_guard lock(mu_);
    records_.push_back({level, fmt::vformat(format, args), Clock::now()});
    cv_.notify_all();
  }
  // Waits up to timeout for a record whose text starts with prefix.
  bool WaitFor(const std::string& prefix, Clock::duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& r : records_) {
        if (r.text.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  // Every text so far, in the order logged.
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.text);
    return out;
  }
  // The first record whose text starts with prefix.
  std::optional<Record> Find(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.text.rfind(prefix, 0) == 0) return r;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Record> records_;
};

// Threads of this process, counted in /proc.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The text of each record, with the error that follows ": " cut off.
std::vector<std::string> Heads(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(t.substr(0, t.find(": ")));
  return out;
}

// A TCP relay on 127.0.0.1 in front of the broker. While it swallows, what
// clients send never reaches the broker (as when the broker dies with the
// bytes in its socket buffers); Cut ends every relayed connection at once.
class Relay {
 public:
  explicit Relay(std::uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listen_, 8) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    accept_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    if (stop_[1] >= 0) [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    accept_.join();
    Cut();
    for (auto& t : pumps_) t.join();  // no one adds to them once accept_ has ended
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::uint16_t Port() const { return port_; }
  void Swallow(bool on) { swallow_.store(on); }
  void Cut() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        open_.push_back(client);
        open_.push_back(server);
      }
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  // Relays both ways until either side ends, then closes both.
  void Pump(int client, int server) {
    char buf[65536];
    for (;;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
      if (fds[2].revents != 0) break;
      if (fds[0].revents != 0) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        if (!swallow_.load() && ::send(server, buf, n, MSG_NOSIGNAL) != n) break;
      }
      if (fds[1].revents != 0) {
        ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0 || ::send(client, buf, n, MSG_NOSIGNAL) != n) break;
      }
    }
    std::lock_guard lock(mu_);
    std::erase(open_, client);
    std::erase(open_, server);
    ::close(client);
    ::close(server);
  }

  const std::uint16_t target_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<bool> swallow_{false};
  std::mutex mu_;
  std::vector<int> open_;  // guarded by mu_
  std::thread accept_;
  std::vector<std::thread> pumps_;  // added to by accept_ only
};

class RabbitmqBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = platform::amqp::testing::LoadTestBroker();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    broker_ = *b;
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 280s);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override { cancel_(); }

  platform::Result<std::shared_ptr<platform::amqp::Connection>> Dial() {
    auto [ctx, cancel] = platform::WithTimeout(ctx_, 5s);
    auto conn = platform::amqp::Connection::Dial(ctx, broker_.ClientConfig());
    cancel();
    return conn;
  }

  platform::amqp::testing::TestBroker broker_;
  platform::Context ctx_;
  platform::CancelFunc cancel_;
};

// The broker dies and comes back: the connection reconnects (first attempt
// one second after the loss), the publisher declares its exchange on a new
// channel, and a publication made during the outage returns after the
// restart with its message delivered.
TEST_F(RabbitmqBrokerTest, SurvivesBrokerRestart) {
  const std::string exchange = fmt::format("r7.test.restart.{}", ::getpid());
  const std::string queue = exchange + ".q";
  {
    auto setup = Dial();
    ASSERT_TRUE(setup.has_value()) << setup.error().Text();
    auto ch = (*setup)->OpenChannel(ctx_);
    ASSERT_TRUE(ch.has_value());
    // Durable, so that queue and binding outlive the restart.
    ASSERT_FALSE((*ch)->ExchangeDeclare(ctx_, {.name = exchange, .kind = "topic", .durable = true}));
    ASSERT_TRUE((*ch)->QueueDeclare(ctx_, {.name = queue, .durable = true}).has_value());
    ASSERT_FALSE((*ch)->QueueBind(ctx_, queue, "#", exchange));
    ASSERT_FALSE((*setup)->Close(ctx_));
  }

  auto logger = std::make_shared<CaptureLogger>();
  std::mutex calls_mu;
  std::vector<Clock::time_point> factory_calls;
  auto first = Dial();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto conn = Connection::NewConnection(
      *first,
      [&]() {
        {
          std::lock_guard lock(calls_mu);
          factory_calls.push_back(Clock::now());
        }
        return Dial();
      },
      {ConnectionWithLogger({logger, nullptr})});
  auto publisher = Publisher::NewPublisher(
      conn, {.Name = exchange, .Kind = "topic", .Durable = true},
      {PublisherWithRetries(), PublisherWithLogger({logger, nullptr})});
  ASSERT_TRUE(publisher.has_value()) << publisher.error().Text();
  ASSERT_FALSE((*publisher)->Publish(ctx_, "before", false, false, {.body = "before"}));

  auto reconnected = conn->NotifyReconnect(std::make_shared<platform::Channel<Error>>(1));
  auto closed = conn->NotifyClose(std::make_shared<platform::Channel<Error>>(1));
  // The moment the AMQP connection reports its loss, seen by a thread that
  // waits for nothing else.
  auto loss = (*first)->NotifyClose(std::make_shared<platform::Channel<Error>>(1));
  auto lost_at = std::async(std::launch::async, [&] {
    (void)loss->Receive(ctx_);
    return Clock::now();
  });
  const Clock::time_point kill_started = Clock::now();
  ASSERT_FALSE(broker_.Run("kill"));
  // Publish during the outage: it waits with the back-off until the
  // publisher has a channel on the new connection.
  auto during = std::async(std::launch::async, [&] {
    return (*publisher)->Publish(ctx_, "during", false, false, {.body = "during"});
  });
  ASSERT_FALSE(broker_.Run("restart"));

  auto event = reconnected->Receive(ctx_);
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_FALSE(event->has_value());  // closed without an error: reconnected
  EXPECT_TRUE(conn->IsAlive());
  // The close subscription went with the reconnect broadcast, unsignalled.
  EXPECT_FALSE(closed->TryReceive().has_value());

  ASSERT_EQ(during.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(during.get());
  EXPECT_FALSE((*publisher)->Broken());

  EXPECT_TRUE(logger->Find("tools rabbitmq Connection watchReconnect NotifyClose failed: "));
  {
    // The first attempt comes one second after the loss: not before (the
    // back-off waits first), and not much later.
    std::lock_guard lock(calls_mu);
    ASSERT_FALSE(factory_calls.empty());
    Clock::time_point loss_seen = lost_at.get();
    EXPECT_GE(factory_calls.front() - loss_seen, 900ms);
    EXPECT_LT(factory_calls.front() - kill_started, 4s);
  }
  EXPECT_TRUE(logger->Find("Retrying in 1s\n").has_value());
  EXPECT_TRUE(logger->Find("tools rabbitmq Connection attemptReconnect reconnected successfully"));
  EXPECT_TRUE(logger->Find("tools rabbitmq Publisher watchReconnect reconnected successfully"));
  EXPECT_TRUE(logger->Find("tools rabbitmq Publisher Publish failed: "));
  EXPECT_TRUE(logger->Find(fmt::format("{{{} during}}", exchange)));

  // The message published during the outage is in the durable queue (the
  // transient one published before the kill died with the broker). A queue
  // still recovering from the kill may cancel a fresh consumer (basic.cancel
  // closes the delivery queue without a channel error): consume again then.
  auto reader = Dial();
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  std::optional<platform::amqp::Delivery> got;
  std::string cancelled;
  for (int attempt = 0; attempt < 10 && !got; ++attempt) {
    auto ch = (*reader)->OpenChannel(ctx_);
    ASSERT_TRUE(ch.has_value()) << ch.error().Text();
    auto deliveries = (*ch)->Consume(ctx_, {.queue = queue, .auto_ack = true});
    ASSERT_TRUE(deliveries.has_value()) << deliveries.error().Text();
    auto [wait, stop] = platform::WithTimeout(ctx_, 15s);
    auto d = (*deliveries)->Receive(wait);
    stop();
    ASSERT_TRUE(d.has_value()) << "no delivery within 15 s: " << d.error().Text();
    if (d->has_value()) {
      got = std::move(**d);
    } else {
      cancelled += " cancelled";
      (void)(*ch)->Close(ctx_);
      std::this_thread::sleep_for(500ms);
    }
  }
  ASSERT_TRUE(got.has_value()) << "consumer" << cancelled;
  EXPECT_EQ(got->body, "during");
  EXPECT_EQ(got->routing_key, "during");
  ASSERT_FALSE((*reader)->Close(ctx_));

  // Close: the publisher's watcher ends, then the connection's.
  auto end = conn->NotifyClose(std::make_shared<platform::Channel<Error>>(1));
  EXPECT_FALSE((*publisher)->Close());
  conn->Close(ctx_);
  auto last = end->Receive(ctx_);
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->has_value());  // closed by us: no error
  EXPECT_FALSE(conn->IsAlive());
  // With the connection closed a publication gets one attempt only.
  Error after = (*publisher)->Publish(ctx_, "after", false, false, {.body = "after"});
  EXPECT_EQ(after.Message(), "tools rabbitmq Publisher Publish retryPublish failed");
}

// Publications the broker never received (the connection died with them in
// a socket buffer) are published again once the connection is back, each
// once: the consumer gets every message, none twice.
TEST_F(RabbitmqBrokerTest, PublicationsLostWithTheConnectionAreSentAgain) {
  const std::string exchange = fmt::format("r7.test.resend.{}", ::getpid());
  auto reader = Dial();
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  auto rch = (*reader)->OpenChannel(ctx_);
  ASSERT_TRUE(rch.has_value()) << rch.error().Text();
  ASSERT_FALSE((*rch)->ExchangeDeclare(ctx_, {.name = exchange, .kind = "topic", .auto_delete = true}));
  auto q = (*rch)->QueueDeclare(ctx_, {.exclusive = true});
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  ASSERT_FALSE((*rch)->QueueBind(ctx_, q->name, "#", exchange));
  auto deliveries = (*rch)->Consume(ctx_, {.queue = q->name, .auto_ack = true});
  ASSERT_TRUE(deliveries.has_value()) << deliveries.error().Text();

  Relay relay(broker_.port);
  auto config = broker_.ClientConfig();
  config.port = relay.Port();
  auto dial = [&] {
    auto [ctx, cancel] = platform::WithTimeout(ctx_, 5s);
    auto c = platform::amqp::Connection::Dial(ctx, config);
    cancel();
    return c;
  };
  auto first = dial();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto logger = std::make_shared<CaptureLogger>();
  auto conn = Connection::NewConnection(*first, dial, {ConnectionWithLogger({logger, nullptr})});
  auto publisher = Publisher::NewPublisher(conn, {.Name = exchange, .Kind = "topic", .AutoDelete = true},
                                           {PublisherWithRetries(), PublisherWithLogger({logger, nullptr})});
  ASSERT_TRUE(publisher.has_value()) << publisher.error().Text();

  auto Next = [&]() -> std::string {
    auto [wait, stop] = platform::WithTimeout(ctx_, 20s);
    auto d = (*deliveries)->Receive(wait);
    stop();
    return d && d->has_value() ? (*d)->body : "(none)";
  };
  ASSERT_FALSE((*publisher)->Publish(ctx_, "k", false, false, {.body = "0"}));
  EXPECT_EQ(Next(), "0");

  // Taken by the connection, never by the broker.
  relay.Swallow(true);
  constexpr int kLost = 300;
  for (int i = 1; i <= kLost; ++i) {
    ASSERT_FALSE((*publisher)->Publish(ctx_, "k", false, false, {.body = std::to_string(i)}));
  }
  auto reconnected = conn->NotifyReconnect(std::make_shared<platform::Channel<Error>>(1));
  relay.Swallow(false);
  relay.Cut();
  auto event = reconnected->Receive(ctx_);
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_FALSE(event->has_value());
  ASSERT_FALSE((*publisher)->Publish(ctx_, "k", false, false, {.body = "after"}));

  std::multiset<std::string> got;
  for (int i = 0; i < kLost + 1; ++i) {
    std::string body = Next();
    if (body == "(none)") break;
    got.insert(body);
  }
  std::multiset<std::string> want{"after"};
  for (int i = 1; i <= kLost; ++i) want.insert(std::to_string(i));
  EXPECT_EQ(got, want);
  // Nothing more: none of them twice.
  auto [wait, stop] = platform::WithTimeout(ctx_, 1s);
  auto extra = (*deliveries)->Receive(wait);
  stop();
  EXPECT_FALSE(extra.has_value()) << "a message twice: " << (extra->has_value() ? (*extra)->body : "");

  EXPECT_FALSE((*publisher)->Close());
  conn->Close(ctx_);
  ASSERT_FALSE((*reader)->Close(ctx_));
}

// A connection that is already closed when the watcher subscribes counts as
// closed by us: the watcher broadcasts the close and never redials.
TEST_F(RabbitmqBrokerTest, ConnectionClosedBeforeWatchingIsNotRedialled) {
  auto first = Dial();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_FALSE((*first)->Close(ctx_));
  std::atomic<int> dials{0};
  auto logger = std::make_shared<CaptureLogger>();
  auto conn = Connection::NewConnection(*first, [&] { ++dials; return Dial(); },
                                        {ConnectionWithLogger({logger, nullptr})});
  EXPECT_TRUE(logger->WaitFor("tools rabbitmq Connection broadcastClose", 10s));
  EXPECT_EQ(dials.load(), 0);
  EXPECT_TRUE(conn->IsAlive());  // nothing called Close on the wrapper
  EXPECT_FALSE(conn->Channel(ctx_).has_value());
  conn->Close(ctx_);  // waits for the watcher's last record
}

// Close returns after the watcher has ended and its last record has been
// logged: nothing of the connection runs on once its owner is done with it.
TEST_F(RabbitmqBrokerTest, CloseLeavesNoThreadAndNoRecordBehind) {
  auto first = Dial();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto logger = std::make_shared<CaptureLogger>();
  const std::size_t before = ThreadCount();
  auto conn = Connection::NewConnection(*first, [this] { return Dial(); },
                                        {ConnectionWithLogger({logger, nullptr})});
  conn->Close(ctx_);

  EXPECT_EQ(logger->Texts(), (std::vector<std::string>{"tools rabbitmq Connection watchReconnect start",
                                                       "tools rabbitmq Connection broadcastClose"}));
  EXPECT_FALSE(conn->IsAlive());
  EXPECT_LE(ThreadCount(), before);  // the AMQP connection's own thread may still be ending
  conn->Close(ctx_);                 // a second Close finds nothing to do
}

// The connection is lost and every redial fails. The watcher's records go to
// a logger that, like the broker hook of the system logger, waits for the
// connection's next event: the watcher redials all the same, the records
// keep their order, and Close ends the reconnection (it fails with the
// watcher's context, which releases the waiting logger), waits for the
// records and leaves no thread.
TEST_F(RabbitmqBrokerTest, CloseEndsAReconnectionWhileALoggerWaitsForIt) {
  class WaitingLogger final : public Logger {
   public:
    CaptureLogger seen;
    ErrorQueue event = std::make_shared<platform::Channel<Error>>(1);
    void VLogWithCtx(const platform::Context& ctx, platform::log::Level level, fmt::string_view format,
                     fmt::format_args args) const override {
      seen.VLogWithCtx(ctx, level, format, args);
      if (fmt::vformat(format, args).starts_with("tools rabbitmq Connection watchReconnect NotifyClose failed")) {
        auto [wait, stop] = platform::WithTimeout(ctx, 60s);
        auto got = event->Receive(wait);
        stop();
        std::lock_guard lock(mu);
        if (got && got->has_value()) released = **got;
      }
    }
    // The event that released the waiting record.
    Error Released() const {
      std::lock_guard lock(mu);
      return released;
    }

   private:
    mutable std::mutex mu;
    mutable Error released;
  };
  auto first = Dial();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto logger = std::make_shared<WaitingLogger>();
  std::mutex dials_mu;
  std::condition_variable dialled;
  int dials = 0;
  const std::size_t before = ThreadCount();
  auto conn = Connection::NewConnection(
      *first,
      [&]() -> platform::Result<std::shared_ptr<platform::amqp::Connection>> {
        std::lock_guard lock(dials_mu);
        ++dials;
        dialled.notify_all();
        return platform::Fail(Error::New("test refuses the dial"));
      },
      {ConnectionWithLogger({logger, nullptr})});
  conn->NotifyReconnect(logger->event);

  std::string local = (*first)->LocalAddr();
  auto port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
  ASSERT_FALSE(broker_.CloseClientConnection(port, "test drops the connection"));
  {
    std::unique_lock lock(dials_mu);
    ASSERT_TRUE(dialled.wait_for(lock, 30s, [&] { return dials > 0; }));
  }
  ASSERT_TRUE(logger->seen.WaitFor("tools rabbitmq Connection watchReconnect NotifyClose failed", 10s));
  // Held up behind the record the logger still waits on.
  EXPECT_FALSE(logger->seen.Find("tools rabbitmq Connection attemptReconnect connectionFactory failed"));

  const Clock::time_point started = Clock::now();
  conn->Close(ctx_);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_FALSE(conn->IsAlive());
  EXPECT_LE(ThreadCount(), before);

  const std::vector<std::string> texts = logger->seen.Texts();
  std::vector<std::string> heads = Heads(texts);
  // One failed dial per back-off wait that ended before Close.
  std::erase(heads, "tools rabbitmq Connection attemptReconnect connectionFactory failed");
  heads.erase(std::remove_if(heads.begin(), heads.end(),
                             [](const std::string& h) { return h.starts_with("Retrying in "); }),
              heads.end());
  EXPECT_EQ(heads, (std::vector<std::string>{"tools rabbitmq Connection watchReconnect start",
                                             "tools rabbitmq Connection watchReconnect NotifyClose failed",
                                             "tools rabbitmq Connection attemptReconnect failed",
                                             "tools rabbitmq Connection broadcastReconnect"}))
      << fmt::format("{}", fmt::join(texts, " | "));
  EXPECT_TRUE(logger->seen.Find("tools rabbitmq Connection attemptReconnect failed: "
                                "tools rabbitmq Connection attemptReconnect BackoffRetry failed: "));
  EXPECT_TRUE(logger->seen.Find("tools rabbitmq Connection attemptReconnect connectionFactory failed: "
                                "test refuses the dial"));
  // The reconnection's failure released the waiting record.
  EXPECT_EQ(logger->Released().Text().rfind("tools rabbitmq Connection attemptReconnect BackoffRetry failed: ", 0),
            0u)
      << logger->Released().Text();
}

TEST_F(RabbitmqBrokerTest, NewPublisherReportsARefusedDeclaration) {
  auto first = Dial();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto conn = Connection::NewConnection(*first, [this] { return Dial(); },
                                        {ConnectionWithLogger({std::make_shared<nopLogger>(), nullptr})});
  const std::string exchange = fmt::format("r7.test.kind.{}", ::getpid());
  auto topic = Publisher::NewPublisher(conn, {.Name = exchange, .Kind = "topic", .AutoDelete = true});
  ASSERT_TRUE(topic.has_value()) << topic.error().Text();
  auto direct = Publisher::NewPublisher(conn, {.Name = exchange, .Kind = "direct", .AutoDelete = true});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().Text().rfind(
                "tools rabbitmq NewPublisher prepareChannelAndTransport failed: "
                "tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed: "
                "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed: Exception (406)",
                0),
            0u)
      << direct.error().Text();
  EXPECT_FALSE((*topic)->Close());
  conn->Close(ctx_);
}

}  // namespace
}  // namespace tools::rabbitmq
