/*
 * Runs DiscoveryWrapper over a real discovery client that talks to a fake discovery server. Each
 * test starts with a "storage" module registered there, then removes, moves or delays it and
 * checks what the wrapper does. The evidence is the number of look-ups that reached the server,
 * the URL passed to the callback, the error text and the captured log records. Callbacks only
 * return a scripted outcome, so the module itself is never called. Back-off waits and timeouts run
 * in real time, which is why several checks depend on durations.
 */
#include "tools/remote/discovery-client/wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/fakes/discovery_server.h"
#include "tools/remote/discovery-client/capture_logger_test.h"
#include "tools/server-errors/service_error.h"

namespace tools::remote::discovery_client {
namespace {

using namespace std::chrono_literals;
using fakes::DiscoveryCall;
using fakes::DiscoveryServer;
using platform::Background;
using platform::Error;
using platform::log::Level;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr const char* kStorageURL = "http://127.0.0.1:9000/storage";

class DiscoveryWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp, and the test body is then skipped instead of running
    // without a server.
    ASSERT_TRUE(discovery_.Start());
    discovery_.AddModule({.back_url = kStorageURL, .name = "storage"});
    // The values are positional: the sixth is the discovery address, so a change in the order of
    // Config's fields would silently misplace it.
    Config config{"", "", "r7-office", "", "", discovery_.base_url(), ""};
    client_ = NewClient(http_.get(), config, {ClientWithLogger(logger_)});
    // No Timeout is set, so with Background() a refresh for a missing module would back off
    // without end. Tests that look up a removed module build a bounded wrapper instead.
    wrapper_ = NewDiscoveryWrapper(client_, "storage", {DiscoveryWithLogger(logger_)});
  }

  // Counts what reached the server, so a URL served from the wrapper's cache adds nothing.
  std::size_t Lookups() const { return discovery_.Requests(DiscoveryCall::kLookup).size(); }

  DiscoveryServer discovery_;
  // Declared before client_, which receives its raw pointer: members are destroyed in reverse
  // order, so the client goes first.
  std::unique_ptr<HTTPClientService> http_ = NewHTTPClientService();
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<Interface> client_;
  std::shared_ptr<DiscoveryWrapper> wrapper_;
};

TEST_F(DiscoveryWrapperTest, LooksTheURLUpOnceAndCachesIt) {
  std::vector<std::string> seen;
  auto remember = [&](const platform::Context&, const std::string& base_url) {
    seen.push_back(base_url);
    return std::pair{false, Error{}};
  };
  EXPECT_FALSE(wrapper_->Do(Background(), remember));
  EXPECT_FALSE(wrapper_->Do(Background(), remember));
  EXPECT_THAT(seen, ElementsAre(kStorageURL, kStorageURL));
  // The second Do took the address from the cache; a look-up per call would give 2.
  EXPECT_EQ(Lookups(), 1u);
  EXPECT_TRUE(logger_->Records().empty());
}

TEST_F(DiscoveryWrapperTest, RetryFlagRefreshesAfterEveryFailedAttempt) {
  int calls = 0;
  Error err = wrapper_->Do(Background(), [&](const platform::Context&, const std::string&) {
    ++calls;
    return std::pair{true, Error::New("connection refused")};
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(
      err.Text(),
      "tools discovery_client DiscoveryWrapper Do failed: attempts ended: connection refused");
  // Attempts are numbered from 0, so [2/3] is the third and last one.
  EXPECT_THAT(
      logger_->Texts(Level::kError),
      ElementsAre("tools discovery_client DiscoveryWrapper Do failed [0/3]: connection refused",
                  "tools discovery_client DiscoveryWrapper Do failed [1/3]: connection refused",
                  "tools discovery_client DiscoveryWrapper Do failed [2/3]: connection refused"));
  // The first look-up, then one refresh after each failed attempt.
  EXPECT_EQ(Lookups(), 4u);

  // A refresh picks up a moved module.
  discovery_.RemoveModule("storage");
  // The refresh after the third attempt has already cached the old address, so the next Do still
  // starts with it. Only a failed attempt makes the wrapper ask again.
  discovery_.AddModule({.back_url = "http://127.0.0.1:9001", .name = "storage"});
  std::string seen;
  EXPECT_FALSE(wrapper_->Do(Background(), [&](const platform::Context&, const std::string& base) {
    // The first run sees the old URL and asks for a retry; the second run sees the refreshed one
    // and succeeds.
    if (seen.empty()) {
      seen = base;
      return std::pair{true, Error::New("connection refused")};
    }
    seen = base;
    return std::pair{false, Error{}};
  }));
  EXPECT_EQ(seen, "http://127.0.0.1:9001");
}

TEST_F(DiscoveryWrapperTest, ErrorWithoutRetryFlagEndsAtOnce) {
  int calls = 0;
  Error err = wrapper_->Do(Background(), [&](const platform::Context&, const std::string&) {
    ++calls;
    return std::pair{false, Error::New("file not found")};
  });
  EXPECT_EQ(calls, 1);
  // The wording is "attempts ended" even though only one of the three attempts was used.
  EXPECT_EQ(err.Text(),
            "tools discovery_client DiscoveryWrapper Do failed: attempts ended: file not found");
  EXPECT_THAT(
      logger_->Texts(Level::kError),
      ElementsAre("tools discovery_client DiscoveryWrapper Do failed [0/3]: file not found"));
  // This is the look-up that filled the cache; without the retry flag the failure causes no
  // refresh.
  EXPECT_EQ(Lookups(), 1u);
}

TEST_F(DiscoveryWrapperTest, RetryFlagWithoutErrorRunsAgainWithoutRefresh) {
  int calls = 0;
  Error err = wrapper_->Do(Background(), [&](const platform::Context&, const std::string&) {
    ++calls;
    return std::pair{true, Error{}};
  });
  // The result is the last attempt's error, here an empty one, so using up all three attempts
  // still counts as success.
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Lookups(), 1u);
}

TEST_F(DiscoveryWrapperTest, UnreachableModuleIsABadGatewayAndKeepsTheCache) {
  // Cache the address first.
  auto noop = [](const platform::Context&, const std::string&) {
    return std::pair{false, Error{}};
  };
  // This fills the cache of wrapper_ only. The bounded wrapper below shares the client but has no
  // address, so its Do must look one up.
  ASSERT_FALSE(wrapper_->Do(Background(), noop));
  discovery_.RemoveModule("storage");

  // Each refresh gives up after 1.5 s: one back-off wait of 1 s, then the
  // bound ends the second.
  auto bounded = NewDiscoveryWrapper(
      client_, "storage",
      {DiscoveryWithLogger(logger_), [](DiscoveryParams& p) { p.Timeout = 1500ms; }});
  // Drops the look-up made above, so that the count below covers the bounded wrapper alone.
  discovery_.ClearRequests();
  auto start = platform::Clock::now();
  Error err = bounded->Do(Background(), noop);
  // The bound is 1.5 s; the limit is slightly lower to allow for timer slack.
  EXPECT_GE(platform::Clock::now() - start, 1400ms);
  // The tries fall at about 0 s and 1 s; the next would come after the bound at 1.5 s.
  EXPECT_EQ(Lookups(), 2u);
  // Each layer puts its own prefix in front, so the text reads from Do inwards. Only the start is
  // compared, leaving out the cause that ended the back-off.
  EXPECT_THAT(err.Text(),
              StartsWith("tools discovery_client DiscoveryWrapper Do getURL failed: tools "
                         "discovery_client DiscoveryWrapper getURL restoreURL failed: tools "
                         "discovery_client DiscoveryWrapper restoreURL BackoffRetry failed: "));
  // The 502 lies beneath several wrappings, so it is searched for in the error chain.
  const auto* service_error = platform::As<server_errors::ServiceError>(err);
  ASSERT_NE(service_error, nullptr);
  EXPECT_EQ(service_error->HttpCode, 502);
  EXPECT_EQ(service_error->Type, server_errors::ErrBadGateway);
  EXPECT_EQ(service_error->Title, "Bad gateway");
  EXPECT_EQ(service_error->Message, "storage can't be reached");
  EXPECT_THAT(
      logger_->Texts(Level::kWarning),
      ElementsAre(StartsWith("tools discovery_client restoreURL Discovery failed: tools "
                             "discovery_client Discovery failed: unexpected response status: "
                             "404 Not Found"),
                  StartsWith("tools discovery_client restoreURL Discovery failed: ")));

  // The wrapper that had the address keeps it when a refresh fails.
  wrapper_ = NewDiscoveryWrapper(
      client_, "storage",
      {DiscoveryWithLogger(logger_), [](DiscoveryParams& p) { p.Timeout = 500ms; }});
  // The module has to be back for a moment so that the new wrapper can cache its address before
  // losing it.
  discovery_.AddModule({.back_url = kStorageURL, .name = "storage"});
  ASSERT_FALSE(wrapper_->Do(Background(), noop));
  discovery_.RemoveModule("storage");
  EXPECT_TRUE(platform::As<server_errors::ServiceError>(wrapper_->restoreURL(Background())));
  auto url = wrapper_->getURL(Background());
  ASSERT_TRUE(url);
  // With the module removed, discovery could not have supplied this address, so it must come from
  // the cache.
  EXPECT_EQ(*url, kStorageURL);
}

TEST_F(DiscoveryWrapperTest, ConcurrentCallsOnAFreshWrapperShareOneLookup) {
  // Keeps the first look-up open long enough for the second thread to meet the running refresh.
  // Should that thread start later, it finds the cached URL and the count is still 1.
  discovery_.SetDelay(DiscoveryCall::kLookup, 300ms);
  std::atomic<int> ok = 0;
  auto call = [&] {
    Error err = wrapper_->Do(Background(), [&](const platform::Context&, const std::string& base) {
      if (base == kStorageURL) ++ok;
      return std::pair{false, Error{}};
    });
    EXPECT_FALSE(err) << err.Text();
  };
  std::thread a(call);
  std::thread b(call);
  a.join();
  b.join();
  // Counted only when the URL matches, so a waiter released with an empty URL would fail here.
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(Lookups(), 1u);
}

TEST_F(DiscoveryWrapperTest, ConcurrentCallsForAnUnknownModuleFailWithoutAURL) {
  discovery_.RemoveModule("storage");
  discovery_.SetDelay(DiscoveryCall::kLookup, 300ms);
  // One refresh fits one look-up: the answer arrives at about 300 ms, and the 1 s back-off wait is
  // cut off at 500 ms.
  auto bounded = NewDiscoveryWrapper(
      client_, "storage",
      {DiscoveryWithLogger(logger_), [](DiscoveryParams& p) { p.Timeout = 500ms; }});
  std::atomic<int> calls = 0;
  auto call = [&] {
    Error err = bounded->Do(Background(), [&](const platform::Context&, const std::string&) {
      ++calls;
      return std::pair{false, Error{}};
    });
    const auto* service_error = platform::As<server_errors::ServiceError>(err);
    ASSERT_NE(service_error, nullptr) << err.Text();
    EXPECT_EQ(service_error->HttpCode, 502);
  };
  std::thread a(call);
  std::thread b(call);
  a.join();
  b.join();
  // Neither ran its callback (with an empty URL); each caller that found no
  // URL after the other's refresh tried once itself.
  EXPECT_EQ(calls, 0);
  EXPECT_LE(Lookups(), 2u);
}

TEST_F(DiscoveryWrapperTest, AWaitingCallerGivesUpWhenItsContextEnds) {
  // Far longer than the 100 ms context below, so the waiter's deadline passes while the refresh is
  // still running.
  discovery_.SetDelay(DiscoveryCall::kLookup, 1000ms);
  std::thread refresher([&] { EXPECT_FALSE(wrapper_->restoreURL(Background())); });
  // Once the look-up has arrived, the refresh is surely in progress. Without this wait getURL
  // could start a refresh of its own and not test the waiting path.
  ASSERT_TRUE(discovery_.WaitForRequests(DiscoveryCall::kLookup, 1, 2s));
  auto [ctx, cancel] = platform::WithTimeout(Background(), 100ms);
  auto url = wrapper_->getURL(ctx);
  cancel();
  refresher.join();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Text(),
            "tools discovery_client DiscoveryWrapper getURL restoreURL failed: context deadline "
            "exceeded");
  // The caller that gave up sent no look-up, and its deadline did not disturb the refresh of the
  // other thread.
  EXPECT_EQ(Lookups(), 1u);
}

}  // namespace
}  // namespace tools::remote::discovery_client
