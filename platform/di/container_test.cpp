/*
 * Runs the container against small component types whose only behaviour is to log, count or fail.
 * The service types derive from Part, which writes each construction and destruction to a shared
 * Events log, so a test can compare whole build and teardown orders. ProvideService wires the
 * succeeding graph, while FailingChain wires one whose innermost constructor fails until a flag is
 * set. The remaining tests use empty types, since there only the shape of the graph, the error
 * text or the waiting matters.
 */
#include "platform/di/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::di {
namespace {

using ::testing::ElementsAre;

// What the components of a test did, in order: "+Name" when built, "-Name"
// when destroyed.
class Events {
 public:
  // Locked because a component may be built on whichever thread gets to the container first.
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(e));
  }
  // Returns a copy, so a caller can keep and slice the list without holding the lock.
  std::vector<std::string> List() {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

// Keeps a reference to the log and writes to it again on destruction, so the Events object has to
// outlive every Part. Copying is deleted so that one "+Name" pairs with one "-Name".
class Part {
 public:
  Part(Events& events, std::string name) : events_(events), name_(std::move(name)) {
    events_.Add("+" + name_);
  }
  // Runs after the derived type's members are gone. A component holding the last pointer to an
  // input would therefore log "-Input" before its own name; the order the tests expect relies on
  // the container still holding the inputs at that point.
  ~Part() { events_.Add("-" + name_); }
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

 private:
  Events& events_;
  std::string name_;
};

// A small service: a server over a router whose record names three handlers;
// the handlers share the rest service.
struct Health : Part {
  using Part::Part;
};
struct MetricsService : Part {
  using Part::Part;
};
struct Rest : Part {
  using Part::Part;
};
struct UseCase : Part {
  using Part::Part;
};
struct MetricsHandler : Part {
  // Takes one input by reference and one by pointer, covering both parameter forms. The reference
  // is kept, so it relies on the container holding MetricsService for longer than this handler.
  MetricsHandler(Events& e, const MetricsService& s, std::shared_ptr<Rest> r)
      : Part(e, "MetricsHandler"), service(s), rest(std::move(r)) {}
  const MetricsService& service;
  std::shared_ptr<Rest> rest;
};
struct ApiHandler : Part {
  ApiHandler(Events& e, std::shared_ptr<Rest> r, std::shared_ptr<UseCase> u)
      : Part(e, "ApiHandler"), rest(std::move(r)), use_case(std::move(u)) {}
  std::shared_ptr<Rest> rest;
  std::shared_ptr<UseCase> use_case;
};
struct RouterDeps {
  std::shared_ptr<Health> health;
  std::shared_ptr<MetricsHandler> metrics;
  std::shared_ptr<ApiHandler> api;
  // This order, not the order of registration, decides what is built first: Health, then
  // MetricsHandler, then ApiHandler.
  static constexpr auto Fields() {
    return std::tuple{&RouterDeps::health, &RouterDeps::metrics, &RouterDeps::api};
  }
};
struct Router : Part {
  Router(Events& e, RouterDeps d) : Part(e, "Router"), deps(std::move(d)) {}
  RouterDeps deps;
};
// Stores a bare reference that does not keep the router alive; the container has to do that.
struct Server : Part {
  Server(Events& e, Router& r) : Part(e, "Server"), router(r) {}
  Router& router;
};

// Registers the service's constructors, deliberately not in dependency order.
void ProvideService(Container& c, Events& ev) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE means "accepted". A failed ASSERT
  // leaves only this helper, not the test that called it. The stored lambdas refer to ev, which
  // must still exist when they run.
  ASSERT_FALSE(c.Provide([&](Router& r) { return std::make_shared<Server>(ev, r); }, "Server"));
  ASSERT_FALSE(
      c.Provide([&](const RouterDeps& d) { return std::make_shared<Router>(ev, d); }, "Router"));
  ASSERT_FALSE(c.Provide([&] { return std::make_shared<Health>(ev, "Health"); }));
  ASSERT_FALSE(c.Provide([&](std::shared_ptr<Rest> r, std::shared_ptr<UseCase> u) {
    return std::make_shared<ApiHandler>(ev, std::move(r), std::move(u));
  }));
  ASSERT_FALSE(c.Provide([&](const MetricsService& s, const std::shared_ptr<Rest>& r) {
    return std::make_shared<MetricsHandler>(ev, s, r);
  }));
  ASSERT_FALSE(c.Provide([&] { return std::make_shared<MetricsService>(ev, "MetricsService"); }));
  ASSERT_FALSE(c.Provide([&] { return std::make_shared<Rest>(ev, "Rest"); }));
  ASSERT_FALSE(c.Provide([&] { return std::make_shared<UseCase>(ev, "UseCase"); }));
}

// Server needs Router, whose record starts with Health. MetricsHandler then pulls in
// MetricsService and Rest. ApiHandler finds Rest already built, so only UseCase is logged before
// it.
TEST(Container, BuildsInputsFirstInParameterAndFieldOrderAndDestroysInReverse) {
  Events ev;  // outlives the container
  {
    Container c;
    ProvideService(c, ev);
    EXPECT_TRUE(ev.List().empty()) << "nothing is built at registration";

    auto server = GetFromDI<Server>(c);
    ASSERT_TRUE(server) << server.error().Text();
    EXPECT_THAT(ev.List(), ElementsAre("+Health", "+MetricsService", "+Rest", "+MetricsHandler",
                                       "+UseCase", "+ApiHandler", "+Router", "+Server"));
    // One rest service for both handlers, and the router's record filled.
    const RouterDeps& deps = (*server)->router.deps;
    // Compares pointers, so two equal but separate Rest objects would fail here.
    EXPECT_EQ(deps.metrics->rest, deps.api->rest);
    EXPECT_EQ(deps.health, *GetFromDI<Health>(c));
    // Resets the shared_ptr inside the Result, not the server. The container is left with its own
    // pointer, and the server is destroyed along with it.
    server->reset();
  }
  const std::vector<std::string> events = ev.List();
  // The first eight entries are the builds checked above; everything after them was logged while
  // the container was destroyed.
  EXPECT_THAT(std::vector(events.begin() + 8, events.end()),
              ElementsAre("-Server", "-Router", "-ApiHandler", "-UseCase", "-MetricsHandler",
                          "-Rest", "-MetricsService", "-Health"));
}

// Either thread may win the race and build; the other must receive the same pointer.
TEST(Container, BuildsEachComponentOnceAcrossRequestsAndThreads) {
  Events ev;
  Container c;
  // Atomic so that the count stays reliable even if both threads were to run the constructor at
  // once.
  std::atomic<int> runs = 0;
  ASSERT_FALSE(c.Provide([&] {
    ++runs;
    return std::make_shared<Rest>(ev, "Rest");
  }));
  std::shared_ptr<Rest> a, b;
  std::thread other([&] { a = *c.Get<Rest>(); });
  b = *c.Get<Rest>();
  // The other thread writes a, so it may be read only after this join.
  other.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(*c.Get<Rest>(), a);
  EXPECT_EQ(runs, 1);
}

struct A {};
struct B {};
struct C {};
struct Pair {
  std::shared_ptr<B> b;
  std::shared_ptr<C> c;
  static constexpr auto Fields() { return std::tuple{&Pair::b, &Pair::c}; }
};

TEST(Container, RefusesDuplicatesAndCyclesAtRegistration) {
  auto make_a = [] { return std::make_shared<A>(); };
  // Each case gets a fresh container: provide sets up the graph, then refused makes the one
  // registration that must fail with the given kind and exact text.
  struct Case {
    const char* name;
    std::function<Error(Container&)> provide;  // the earlier registrations; must succeed
    std::function<Error(Container&)> refused;
    bool (*kind)(const Error&);
    const char* text;
  };
  const Case cases[] = {
      {"second constructor for a type", [&](Container& c) { return c.Provide(make_a, "A"); },
       [&](Container& c) {
         // Returns a Result where the first constructor returns a plain pointer. Both reduce to
         // the key A, so this still counts as a duplicate. The null is never seen, because
         // registration runs no constructor.
         return c.Provide([] { return Result<std::shared_ptr<A>>(nullptr); }, "A");
       },
       IsDuplicate, "di: cannot provide A: a constructor for A is already provided"},
      {"needs itself", [](Container&) { return Error(); },
       [](Container& c) { return c.Provide([](A&) { return std::make_shared<A>(); }, "A"); },
       IsCycle, "di: cannot provide A: cycle A -> A"},
      {"closes a cycle through two others",
       [](Container& c) {
         // B needs A, which has no constructor yet. That is accepted at registration, so the loop
         // only closes when A arrives asking for C: A -> C -> B -> A.
         if (Error e = c.Provide([](A&) { return std::make_shared<B>(); }, "B"); e) return e;
         return c.Provide([](std::shared_ptr<B>) { return std::make_shared<C>(); }, "C");
       },
       [](Container& c) { return c.Provide([](C&) { return std::make_shared<A>(); }, "A"); },
       IsCycle, "di: cannot provide A: cycle A -> C -> B -> A"},
      {"closes a cycle through a record field",
       [](Container& c) { return c.Provide([](A&) { return std::make_shared<C>(); }, "C"); },
       [](Container& c) { return c.Provide([](Pair) { return std::make_shared<A>(); }, "A"); },
       IsCycle, "di: cannot provide A: cycle A -> C -> A"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Container c;
    ASSERT_FALSE(tc.provide(c));
    Error err = tc.refused(c);
    EXPECT_TRUE(tc.kind(err));
    EXPECT_EQ(err.Text(), tc.text);
  }
}

// C is reachable from A by two paths, which is sharing and not a cycle. Both A and B ask for it,
// yet its constructor runs once, and the refused second one never runs.
TEST(Container, AcceptsSharedInputsAndKeepsTheFirstConstructorAfterARefusal) {
  Container c;
  ASSERT_FALSE(c.Provide([](B&, C&) { return std::make_shared<A>(); }));
  ASSERT_FALSE(c.Provide([](C&) { return std::make_shared<B>(); }));  // A -> B -> C, A -> C
  int first = 0, second = 0;
  ASSERT_FALSE(c.Provide([&] {
    ++first;
    return std::make_shared<C>();
  }));
  EXPECT_TRUE(IsDuplicate(c.Provide([&] {
    ++second;
    return std::make_shared<C>();
  })));
  ASSERT_TRUE(c.Get<A>());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST(Container, MustProvideWritesTheRefusalWithATimeAndExitsWithStatusOne) {
  MustProvide(Error());  // no refusal: carries on
  Container c;
  ASSERT_FALSE(c.Provide([] { return std::make_shared<A>(); }, "A"));
  // The statement runs in a child process, so the exit does not end the test run. The time is
  // matched by shape only, and the anchors rule out any other output on standard error.
  EXPECT_EXIT(MustProvide(c.Provide([] { return std::make_shared<A>(); }, "A")),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "di: cannot provide A: a constructor for A is already provided\n$");
}

TEST(Container, NamesTheTypeWithoutAConstructor) {
  Container c;
  // Asked for directly, the missing type is reported without a "building" chain, because no
  // component was under construction. Having no registered name, it appears under its C++ type
  // name.
  auto direct = c.Get<A>();
  ASSERT_FALSE(direct);
  EXPECT_TRUE(IsNoConstructor(direct.error()));
  EXPECT_EQ(direct.error().Text(), "di: no constructor for platform::di::(anonymous namespace)::A");

  // B can be built, so the request gets as far as the record's second field before failing.
  ASSERT_FALSE(c.Provide([](const Pair&) { return std::make_shared<A>(); }, "A"));
  ASSERT_FALSE(c.Provide([] { return std::make_shared<B>(); }, "B"));
  auto input = c.Get<A>();
  ASSERT_FALSE(input);
  EXPECT_TRUE(IsNoConstructor(input.error()));
  EXPECT_EQ(input.error().Text(),
            "di: building A: no constructor for platform::di::(anonymous namespace)::C");
}

// Kept as a named object so that a test can look for this very error beneath the layers wrapped
// around it.
const Error kRefused = Error::New("dial tcp 127.0.0.1:5672: connection refused");

struct Connection {};

// A server over a router over a broker connection whose dial fails until
// dial_ok is set; counts the runs of each constructor.
struct FailingChain {
  // The registered lambdas capture this, so the object must stay where it is; the container's
  // deleted copy constructor sees to that.
  Container c;
  bool dial_ok = false;
  int dials = 0, routers = 0, healths = 0;

  FailingChain() {
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a C++ constructor.
    EXPECT_FALSE(c.Provide([](Router& r) { return std::make_shared<Server>(Discard(), r); },
                           "http_api::Server"));
    // Default name: the demangled type.
    EXPECT_FALSE(c.Provide([this](Health&, std::shared_ptr<Connection>) {
      ++routers;
      return std::make_shared<Router>(Discard(), RouterDeps{});
    }));
    EXPECT_FALSE(c.Provide(
        [this] {
          ++healths;
          return std::make_shared<Health>(Discard(), "Health");
        },
        "Health"));
    // The explicit return type lets one body return both a failure and a plain shared_ptr.
    EXPECT_FALSE(c.Provide(
        [this]() -> Result<std::shared_ptr<Connection>> {
          ++dials;
          if (!dial_ok) {
            return Fail(Wrap(Wrap(kRefused, "di provideRabbit Dial failed"),
                             "di - provideRabbit Dial failed"));
          }
          return std::make_shared<Connection>();
        },
        "rabbitmq::Connection"));
  }
  // A log nobody reads, needed because every Part must have one. Being static, it outlives the
  // containers local to the tests.
  static Events& Discard() {
    static Events events;
    return events;
  }
};

// Health is absent from the chain because it had finished building when the dial failed. Router
// was registered without a name, hence its demangled type.
TEST(Container, ReportsAConstructorErrorWithTheChainBeingBuilt) {
  FailingChain f;
  auto r = f.c.Get<Server>();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "di: building http_api::Server <- platform::di::(anonymous namespace)::Router <- "
            "rabbitmq::Connection: di - provideRabbit Dial failed: di provideRabbit Dial failed: "
            "dial tcp 127.0.0.1:5672: connection refused");
  EXPECT_TRUE(Is(r.error(), kRefused));
  EXPECT_FALSE(IsNoConstructor(r.error()));
}

// Two failed requests make two dials and the successful one a third; the last request is served
// from what was kept. Router's constructor runs once, since it is not called while an input fails.
TEST(Container, RetriesAFailedConstructorAndKeepsTheInputsBuilt) {
  FailingChain f;
  ASSERT_FALSE(f.c.Get<Server>());
  ASSERT_FALSE(f.c.Get<Server>());
  EXPECT_EQ(f.dials, 2);
  f.dial_ok = true;
  auto server = f.c.Get<Server>();
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ(f.dials, 3);
  EXPECT_EQ(f.healths, 1);  // built by the first request, kept through the failures
  EXPECT_EQ(f.routers, 1);
  ASSERT_TRUE(f.c.Get<Server>());
  EXPECT_EQ(f.dials, 3);
}

TEST(Container, ANullComponentIsAFailureNotCached) {
  Container c;
  int runs = 0;
  // The first run yields a null pointer and the second a component, so runs reaching 2 shows the
  // null was not kept.
  ASSERT_FALSE(c.Provide([&] { return ++runs == 1 ? nullptr : std::make_shared<A>(); }, "A"));
  auto r = c.Get<A>();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "di: building A: the constructor returned no component");
  EXPECT_TRUE(c.Get<A>());
  EXPECT_EQ(runs, 2);
}

TEST(Container, PassesTheRequestContextAndGivesUpWaitingWhenItEnds) {
  static ContextKey<std::string> kKey;
  Container c;
  // entered reports that the constructor is running and the container is held; release lets that
  // constructor finish.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_FALSE(c.Provide([&](const Context& ctx) {
    EXPECT_EQ(*TypedValue(ctx, kKey), "request");
    entered.set_value();
    released.wait();  // bounded: the test releases it below
    return std::make_shared<A>();
  }));
  ASSERT_FALSE(c.Provide([] { return std::make_shared<B>(); }));

  std::thread builder(
      [&] { EXPECT_TRUE(c.Get<A>(WithTypedValue(Background(), kKey, std::string("request")))); });
  // Without this wait, the request for B could get in first and simply succeed.
  entered.get_future().wait();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread waiter([&] {
    // B has nothing to do with A; it waits only because one request holds the whole container.
    auto r = c.Get<B>(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  });
  // It does not matter whether the waiter is already blocked: the container stays held until
  // release below, so the request can end only through its context.
  cancel();
  waiter.join();
  release.set_value();
  builder.join();
  // The abandoned wait leaves the container usable, and B can be built afterwards.
  EXPECT_TRUE(c.Get<B>());
}

}  // namespace
}  // namespace platform::di
