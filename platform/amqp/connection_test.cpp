#include "platform/amqp/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <string>

#include "platform/amqp/testing/broker.h"

namespace platform::amqp {
namespace {

using namespace std::chrono_literals;

// Each test dials the shared private node as the test user, whose password
// holds "@", "/" and "%".
class AmqpBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing::LoadTestBroker();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    broker_ = *b;
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    ctx_ = ctx;
    cancel_ = cancel;
    auto conn = Connection::Dial(ctx_, broker_.ClientConfig());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    conn_ = *conn;
    auto ch = conn_->OpenChannel(ctx_);
    ASSERT_TRUE(ch.has_value()) << ch.error().Text();
    ch_ = *ch;
  }
  void TearDown() override {
    if (conn_ && !conn_->IsClosed()) (void)conn_->Close(ctx_);
    if (cancel_) cancel_();
  }

  // A name unique to this test run.
  static std::string Unique(const std::string& base) {
    static std::atomic<int> n{0};
    return fmt::format("{}.{}.{}", base, ::getpid(), ++n);
  }

  Delivery Next(const std::shared_ptr<platform::Channel<Delivery>>& q) {
    auto [ctx, cancel] = WithTimeout(ctx_, 10s);
    auto d = q->Receive(ctx);
    cancel();
    EXPECT_TRUE(d.has_value() && d->has_value()) << "no delivery: " << (d.has_value() ? "queue closed" : d.error().Text());
    return d.has_value() && d->has_value() ? std::move(**d) : Delivery{};
  }

  testing::TestBroker broker_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Channel> ch_;
};

TEST_F(AmqpBrokerTest, DeclarePublishConsumeSettleCancel) {
  EXPECT_EQ(conn_->Heartbeat(), 10s);  // ours, the broker offers 60 s
  std::string exchange = Unique("r7.test.x");
  ASSERT_FALSE(ch_->ExchangeDeclare(ctx_, {.name = exchange, .kind = "topic", .auto_delete = true}));
  auto q = ch_->QueueDeclare(ctx_, {.exclusive = true});
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_FALSE(q->name.empty());  // named by the broker
  ASSERT_FALSE(ch_->QueueBind(ctx_, q->name, "logs.*.system", exchange));
  ASSERT_FALSE(ch_->Qos(ctx_, 10));
  auto deliveries = ch_->Consume(ctx_, {.queue = q->name, .consumer_tag = "c1"});
  ASSERT_TRUE(deliveries.has_value()) << deliveries.error().Text();

  Publishing msg;
  msg.headers = Table{{"traceparent", "00-01-02-01"}, {"nested", Table{{"n", std::int32_t{7}}}}};
  msg.content_type = "text/plain";
  msg.delivery_mode = 2;
  msg.app_id = "r7";
  msg.body = std::string("line one\n\0binary", 16);
  ASSERT_FALSE(ch_->Publish(ctx_, exchange, "logs.r7.system", false, false, msg));
  ASSERT_FALSE(ch_->Publish(ctx_, exchange, "logs.r7.other", false, false, msg));  // not bound
  ASSERT_FALSE(ch_->Publish(ctx_, exchange, "logs.r8.system", false, false, Publishing{.body = "2"}));

  Delivery d = Next(*deliveries);
  EXPECT_EQ(d.body, msg.body);
  EXPECT_EQ(static_cast<const Properties&>(d), static_cast<const Properties&>(msg));
  EXPECT_EQ(d.routing_key, "logs.r7.system");
  EXPECT_EQ(d.exchange, exchange);
  EXPECT_EQ(d.consumer_tag, "c1");
  EXPECT_FALSE(d.redelivered);
  // Nack with requeue: the broker hands it out again, marked redelivered.
  ASSERT_FALSE(d.Nack(false, true));
  Delivery second = Next(*deliveries);
  Delivery again = second.body == "2" ? Next(*deliveries) : second;
  Delivery plain = second.body == "2" ? second : Next(*deliveries);
  EXPECT_EQ(again.body, msg.body);
  EXPECT_TRUE(again.redelivered);
  EXPECT_EQ(plain.body, "2");
  EXPECT_FALSE(plain.headers.has_value());  // no properties set, none received
  ASSERT_FALSE(again.Ack(false));
  ASSERT_FALSE(plain.Ack(false));

  ASSERT_FALSE(ch_->Cancel(ctx_, "c1"));
  auto end = (*deliveries)->Receive(ctx_);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());  // cancelling closes the delivery queue
  auto info = ch_->QueueDeclare(ctx_, {.name = q->name, .passive = true});
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->messages, 0u);  // both were acknowledged
}

TEST_F(AmqpBrokerTest, BrokerClosingTheConnectionReachesEverySubscriber) {
  auto conn_sub = conn_->NotifyClose(std::make_shared<platform::Channel<Error>>(1));
  auto ch_sub = ch_->NotifyClose(std::make_shared<platform::Channel<Error>>(1));
  auto port = static_cast<std::uint16_t>(std::stoul(conn_->LocalAddr().substr(conn_->LocalAddr().rfind(':') + 1)));
  ASSERT_FALSE(broker_.CloseClientConnection(port, "r7 test closes you"));

  for (auto* sub : {&conn_sub, &ch_sub}) {
    auto got = (*sub)->Receive(ctx_);
    ASSERT_TRUE(got.has_value() && got->has_value());
    const AmqpError* e = As<AmqpError>(**got);
    ASSERT_NE(e, nullptr) << (*got)->Text();
    EXPECT_EQ(e->code, 320);
    EXPECT_TRUE(e->server);
    EXPECT_NE(e->reason.find("r7 test closes you"), std::string::npos) << e->reason;
    auto after = (*sub)->Receive(ctx_);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());  // then the queue is closed
  }
  EXPECT_TRUE(conn_->IsClosed());
  EXPECT_TRUE(ch_->IsClosed());
  EXPECT_TRUE(Is(ch_->Publish(ctx_, "", "q", false, false, {}), ErrClosed));
  EXPECT_FALSE(conn_->OpenChannel(ctx_).has_value());
  // A subscription after the close sees its queue closed at once.
  auto late = conn_->NotifyClose(std::make_shared<platform::Channel<Error>>(1))->Receive(ctx_);
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->has_value());
}

TEST_F(AmqpBrokerTest, ChannelErrorClosesOnlyThatChannel) {
  std::string exchange = Unique("r7.test.kind");
  ASSERT_FALSE(ch_->ExchangeDeclare(ctx_, {.name = exchange, .kind = "topic", .auto_delete = true}));
  auto sub = ch_->NotifyClose(std::make_shared<platform::Channel<Error>>(1));
  Error err = ch_->ExchangeDeclare(ctx_, {.name = exchange, .kind = "direct", .auto_delete = true});
  const AmqpError* e = As<AmqpError>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->code, 406);  // PRECONDITION_FAILED: redeclared with another kind
  EXPECT_TRUE(ch_->IsClosed());
  auto got = sub->Receive(ctx_);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(As<AmqpError>(**got)->code, 406);

  EXPECT_FALSE(conn_->IsClosed());
  auto other = conn_->OpenChannel(ctx_);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_FALSE((*other)->ExchangeDeclare(ctx_, {.name = exchange, .kind = "topic", .auto_delete = true}));
}

TEST_F(AmqpBrokerTest, CloseEndsSubscriptionsWithoutAnError) {
  auto sub = conn_->NotifyClose(std::make_shared<platform::Channel<Error>>(1));
  ASSERT_FALSE(conn_->Close(ctx_));
  auto got = sub->Receive(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(conn_->IsClosed());
  EXPECT_TRUE(Is(conn_->Close(ctx_), ErrClosed));
}

TEST_F(AmqpBrokerTest, DialFailuresNeverShowThePassword) {
  Config wrong = broker_.ClientConfig();
  wrong.password = "s3cret@/%pw";
  auto refused = Connection::Dial(ctx_, wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("as \"r7 test\""), std::string::npos) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("s3cret"), std::string::npos) << refused.error().Text();

  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto none = Connection::Dial(cancelled, broker_.ClientConfig());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrCanceled));
}

// An idle connection lives on heartbeats alone: the broker's keep it from
// counting as lost (the library swallows those frames), ours keep the broker
// from closing it. Seven seconds at a 1 s heartbeat is several times the
// two silent intervals after which either side gives up.
TEST_F(AmqpBrokerTest, IdleConnectionSurvivesOnHeartbeats) {
  Config cfg = broker_.ClientConfig();
  cfg.heartbeat = 1s;
  auto idle = Connection::Dial(ctx_, cfg);
  ASSERT_TRUE(idle.has_value()) << idle.error().Text();
  ASSERT_EQ((*idle)->Heartbeat(), 1s);
  auto closed = (*idle)->NotifyClose(std::make_shared<platform::Channel<Error>>(1));
  auto [wait, stop] = WithTimeout(ctx_, 7s);
  auto early = closed->Receive(wait);
  stop();
  EXPECT_FALSE(early.has_value()) << "closed while idle: "
                                  << (early->has_value() ? early->value().Text() : "without an error");
  EXPECT_FALSE((*idle)->IsClosed());
  auto ch = (*idle)->OpenChannel(ctx_);
  EXPECT_TRUE(ch.has_value()) << ch.error().Text();
  EXPECT_FALSE((*idle)->Close(ctx_));
}

// In confirm mode every publication hears once that the broker took it,
// routed or not; publications made while the broker has not answered yet
// hear Lost when the channel closes; a confirmation cannot be asked for on
// a channel not in confirm mode.
TEST_F(AmqpBrokerTest, ConfirmModeAnswersEveryPublicationOnce) {
  std::string exchange = Unique("r7.test.confirm");
  ASSERT_FALSE(ch_->ExchangeDeclare(ctx_, {.name = exchange, .kind = "topic", .auto_delete = true}));
  auto q = ch_->QueueDeclare(ctx_, {.exclusive = true});
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  ASSERT_FALSE(ch_->QueueBind(ctx_, q->name, "routed", exchange));
  auto Answer = [](std::mutex& mu, std::condition_variable& cv, std::vector<Confirmation>& seen) {
    return [&](Confirmation c) {
      std::lock_guard lock(mu);
      seen.push_back(c);
      cv.notify_all();
    };
  };

  EXPECT_TRUE(ch_->Publish(ctx_, exchange, "routed", false, false, {.body = "x"}, [](Confirmation) {}));
  ASSERT_FALSE(ch_->Confirm(ctx_));
  ASSERT_FALSE(ch_->Confirm(ctx_));  // again: nothing changes

  constexpr int kCount = 2000;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<Confirmation>> seen(kCount);
  for (int i = 0; i < kCount; ++i) {
    // Every third one routed to no queue: still taken.
    ASSERT_FALSE(ch_->Publish(ctx_, exchange, i % 3 == 0 ? "nowhere" : "routed", false, false,
                              {.body = std::to_string(i)}, Answer(mu, cv, seen[i])));
    if (i % 500 == 0) {
      // Publications without a callback are numbered too.
      ASSERT_FALSE(ch_->Publish(ctx_, exchange, "routed", false, false, {.body = "plain"}));
    }
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] {
      return std::all_of(seen.begin(), seen.end(), [](const auto& s) { return !s.empty(); });
    }));
  }
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(seen[i], std::vector<Confirmation>{Confirmation::Ack}) << "publication " << i;
  }

  // Publications queued right before the close: each hears exactly once,
  // Ack when the broker answered first, Lost otherwise.
  std::vector<std::vector<Confirmation>> last(200);
  for (auto& s : last) {
    ASSERT_FALSE(ch_->Publish(ctx_, exchange, "routed", false, false, {.body = "late"}, Answer(mu, cv, s)));
  }
  ASSERT_FALSE(ch_->Close(ctx_));
  std::lock_guard lock(mu);
  for (const auto& s : last) {
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0] == Confirmation::Ack || s[0] == Confirmation::Lost);
  }
  EXPECT_TRUE(ch_->Publish(ctx_, exchange, "routed", false, false, {.body = "y"}, [](Confirmation) {}));
}

}  // namespace
}  // namespace platform::amqp
