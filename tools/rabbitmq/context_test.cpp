/*
 * Drives DeliveryContext and Router without a broker. Fixture builds each context around a
 * hand-made delivery whose acknowledger and logger only record, so a test calls Next, Ack, Nack or
 * BindJSON and then compares three lists: the handlers that ran, the settlements sent and the
 * records logged. The lists are compared whole, so an extra call or record fails a test as surely
 * as a lost one. The router test feeds the handlers its engine picks for a key into the same
 * fixture.
 */
#include "tools/rabbitmq/context.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tools/rabbitmq/router.h"

namespace tools::rabbitmq {
namespace {

using platform::log::Level;

// Settles nothing; counts what it was asked to send and fails when told to.
class FakeAcknowledger final : public platform::amqp::Acknowledger {
 public:
  platform::Error Ack(std::uint64_t tag, bool multiple) override {
    calls.push_back("ack " + std::to_string(tag) + (multiple ? " multiple" : ""));
    // An empty fail means success. A set one is returned after the call has been recorded, so a
    // test can tell an attempt from a settlement.
    return fail;
  }
  platform::Error Nack(std::uint64_t tag, bool multiple, bool requeue) override {
    calls.push_back("nack " + std::to_string(tag) + (multiple ? " multiple" : "") +
                    (requeue ? " requeue" : ""));
    return fail;
  }
  platform::Error Reject(std::uint64_t tag, bool) override {
    calls.push_back("reject " + std::to_string(tag));
    return fail;
  }
  std::vector<std::string> calls;
  platform::Error fail;
};

// Renders each record on arrival, because format_args only refers to the caller's arguments and
// must not be kept past the call.
class RecordingLogger final : public Logger {
 public:
  void VLogWithCtx(const platform::Context&, Level level, fmt::string_view format,
                   fmt::format_args args) const override {
    std::lock_guard lock(mu_);
    records.push_back({level, fmt::vformat(format, args)});
  }
  struct Record {
    Level level;
    std::string message;
    bool operator==(const Record&) const = default;
  };
  // Mutable since logging is const. Tests read it without the lock, after the calls that log have
  // returned.
  mutable std::vector<Record> records;

 private:
  mutable std::mutex mu_;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print records in failed
// comparisons, so it must stay in the namespace of RecordingLogger.
void PrintTo(const RecordingLogger::Record& r, std::ostream* os) {
  *os << platform::log::LevelName(r.level) << " \"" << r.message << "\"";
}

// The acknowledger and logger are shared with the contexts made here, so they can be inspected
// after the context has acted. The tag 7 and key k.x set in Make reappear in the expected strings,
// as in "nack 7 requeue".
struct Fixture {
  std::shared_ptr<FakeAcknowledger> acker = std::make_shared<FakeAcknowledger>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::vector<std::string> ran;

  std::unique_ptr<DeliveryContext> Make(std::vector<ControllerFunc> handlers,
                                        std::string body = "{}") {
    platform::amqp::Delivery d;
    d.acknowledger = acker;
    d.delivery_tag = 7;
    d.routing_key = "k.x";
    d.body = std::move(body);
    return std::make_unique<DeliveryContext>(platform::Background(), std::move(d), nullptr,
                                             std::move(handlers), logger);
  }
  // The handler keeps a pointer to the fixture, which must therefore outlive the context. It does
  // not call Next, so a chain of marks also shows that Next moves on by itself.
  ControllerFunc Mark(std::string name) {
    return [this, name](DeliveryContext&) { ran.push_back(name); };
  }
};

// One Next runs A and B, and the Nack inside B keeps C from running. Both later settlements return
// false and send nothing, so the acknowledger sees a single call.
TEST(DeliveryContext, NackStopsTheChainAndSettlesForGood) {
  Fixture f;
  auto c = f.Make({f.Mark("A"),
                   [&](DeliveryContext& c) {
                     f.ran.push_back("B");
                     EXPECT_TRUE(c.Nack(true, platform::Error::New("bad input")));
                   },
                   f.Mark("C")});
  c->Next();
  EXPECT_EQ(f.ran, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(c->Nacked);
  EXPECT_FALSE(c->Ack());
  EXPECT_FALSE(c->Nack(false, {}));
  EXPECT_FALSE(c->Acked);
  EXPECT_EQ(f.acker->calls, std::vector<std::string>{"nack 7 requeue"});
  using R = RecordingLogger::Record;
  // The error record carries the reason handed to Nack, although the settlement itself went
  // through. The two warnings come from the refused Ack and the refused second Nack.
  EXPECT_EQ(f.logger->records,
            (std::vector<R>{
                {Level::kError,
                 "tools rabbitmq DeliveryContext Nack failed: consumer [k.x] error: bad input"},
                {Level::kWarning, "tools rabbitmq DeliveryContext Ack: message with key k.x nacked"},
                {Level::kWarning,
                 "tools rabbitmq DeliveryContext Nack: message with key k.x already nacked"}}));
}

TEST(DeliveryContext, AckTwiceSendsOnce) {
  Fixture f;
  auto c = f.Make({});
  EXPECT_TRUE(c->Ack());
  // A repeated Ack still reports success but sends nothing and logs nothing, unlike a repeated
  // Nack, which returns false with a warning.
  EXPECT_TRUE(c->Ack());
  EXPECT_FALSE(c->Nack(false, platform::Error::New("late")));
  EXPECT_TRUE(c->Acked);
  EXPECT_FALSE(c->Nacked);
  EXPECT_EQ(f.acker->calls, std::vector<std::string>{"ack 7"});
  using R = RecordingLogger::Record;
  EXPECT_EQ(f.logger->records,
            (std::vector<R>{
                {Level::kTrace, "tools: AMQP Consumer k.x acknowledged"},
                {Level::kWarning, "tools rabbitmq DeliveryContext Nack: message with key k.x acked"}}));
}

// Acked and Nacked are set only once the acknowledger has succeeded. That is why the Nack after
// the failed Ack is still attempted here instead of being refused as already settled.
TEST(DeliveryContext, FailedSettlingLeavesTheDeliveryOpen) {
  Fixture f;
  f.acker->fail = platform::Error::New("channel closed");
  auto c = f.Make({});
  EXPECT_FALSE(c->Ack());
  EXPECT_FALSE(c->Nack(false, platform::Error::New("why")));
  EXPECT_FALSE(c->Acked);
  EXPECT_FALSE(c->Nacked);
  using R = RecordingLogger::Record;
  // Nack logs twice when it fails: first the caller's reason "why", then the acknowledger's own
  // error "channel closed".
  EXPECT_EQ(f.logger->records,
            (std::vector<R>{
                {Level::kWarning, "tools rabbitmq DeliveryContext Ack failed: channel closed"},
                {Level::kError,
                 "tools rabbitmq DeliveryContext Nack failed: consumer [k.x] error: why"},
                {Level::kError,
                 "tools rabbitmq DeliveryContext Nack failed: consumer [k.x] error: channel "
                 "closed"}}));

  // A delivery without the means to acknowledge cannot be acked.
  platform::amqp::Delivery bare;
  DeliveryContext without(platform::Background(), bare, nullptr, {}, f.logger);
  EXPECT_FALSE(without.Ack());
  EXPECT_FALSE(without.Acked);
}

// The inner Next runs B and C to their end before it returns to A. The outer Next must then find
// the chain used up, or B and C would run a second time.
TEST(DeliveryContext, HandlerCallingNextRunsTheRestFirstAndEachOnce) {
  Fixture f;
  auto c = f.Make({[&](DeliveryContext& c) {
                     f.ran.push_back("A before");
                     c.Next();
                     f.ran.push_back("A after");
                   },
                   f.Mark("B"), f.Mark("C")});
  c->Next();
  EXPECT_EQ(f.ran, (std::vector<std::string>{"A before", "B", "C", "A after"}));
}

TEST(DeliveryContext, LongCollectedChainRunsWhole) {
  Fixture f;
  // 300 handlers are more than an 8-bit position can count (at most 255), so a narrow index in the
  // chain would show here.
  std::vector<ControllerFunc> chain(300, [&](DeliveryContext&) { f.ran.push_back("x"); });
  // The temporary context lives until the end of the full expression, which covers the whole run
  // of Next.
  f.Make(std::move(chain))->Next();
  EXPECT_EQ(f.ran.size(), 300u);
}

struct Order {
  std::string id;
  int count = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("id", &Order::id),
                           platform::json::Field("count", &Order::count));
  }
};

TEST(DeliveryContext, BindJSON) {
  Fixture f;
  Order order;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success. The body
  // spells "Count" while the field is "count": names match regardless of case.
  EXPECT_FALSE(f.Make({}, R"({"id":"o-1","Count":3})")->BindJSON(&order));
  EXPECT_EQ(order.id, "o-1");
  EXPECT_EQ(order.count, 3);

  // A number for a text field is a type error. The message is that of the outer wrap, while
  // IsUnmarshalTypeError still recognises the cause beneath it.
  platform::Error err = f.Make({}, R"({"id":5})")->BindJSON(&order);
  EXPECT_EQ(err.Message(), "tools rabbitmq DeliveryContext BindJSON Unmarshal failed");
  EXPECT_TRUE(platform::json::IsUnmarshalTypeError(err));
  EXPECT_TRUE(f.Make({}, "{not json")->BindJSON(&order));
}

TEST(Router, GroupsRouteAndKeepBindingsInOrder) {
  Router router;
  std::vector<std::string> ran;
  auto mark = [&](std::string name) {
    // The name is copied because the parameter is gone once mark returns; ran outlives the
    // handlers and is taken by reference.
    return [&ran, name](DeliveryContext&) { ran.push_back(name); };
  };
  RouterGroup& g = router.Group({.Name = "ex", .Kind = "topic"}, {.Name = "q"},
                                {.PrefetchCount = 5}, {.ConsumerName = "tag"},
                                {GroupWithWorkers(3)});
  // "a.*" is routed twice on purpose: bindings keep both entries in call order, while the engine
  // uses the handlers given last.
  g.Route("a.*", mark("old")).Route("b", mark("B")).Route("a.*", mark("new1"), mark("new2"));
  router.Group({.Name = "ex2"}, {}, {}, {});

  ASSERT_EQ(router.queuesGroups().size(), 2u);
  // The reference returned by the first Group must still point at the stored group after a second
  // one is added, so growing the collection may not move its elements.
  EXPECT_EQ(&router.queuesGroups().front(), &g);
  EXPECT_EQ(g.workers(), 3);
  // Without GroupWithWorkers a group has one worker.
  EXPECT_EQ(router.queuesGroups().back().workers(), 1);
  EXPECT_EQ(g.bindings(), (std::vector<std::string>{"a.*", "b", "a.*"}));

  Fixture f;
  // "a.z" matches the pattern "a.*", so new1 and new2 run and old does not.
  f.Make(g.engine().Route("a.z"))->Next();
  EXPECT_EQ(ran, (std::vector<std::string>{"new1", "new2"}));
}

}  // namespace
}  // namespace tools::rabbitmq
