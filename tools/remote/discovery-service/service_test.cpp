/*
 * Runs the registration service with a real discovery client against a fake discovery server,
 * while a hook on the process-wide system logger records what is logged. The tests script the
 * server's answers, then count requests by kind and compare their times to follow the path from
 * registration through health check to heartbeat. A health check shows up on the server as a
 * look-up. Heartbeat interval and back-off waits are real seconds, so each time limit is chosen to
 * fall between two expected events. The system logger is shared state: it is replaced before each
 * test and again after it.
 */
#include "tools/remote/discovery-service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "platform/log/entry.h"
#include "platform/log/hook.h"
#include "tests/fakes/discovery_server.h"
#include "tools/logging/system-logger/system_logger.h"

namespace tools::remote::discovery_service {
namespace {

using namespace std::chrono_literals;
using fakes::DiscoveryCall;
using fakes::DiscoveryServer;
using platform::Background;
using platform::Clock;
using platform::log::Level;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps every record of the system logger.
class RecordingHook final : public platform::log::Hook {
 public:
  // Asks for every level, so that tests can also assert that no warning or error was logged.
  std::vector<Level> Levels() const override {
    return {platform::log::kAllLevels.begin(), platform::log::kAllLevels.end()};
  }
  platform::Error Fire(platform::log::Entry& entry) override {
    // The heartbeat thread logs while the test thread reads, so both sides take the lock.
    std::lock_guard lock(mu_);
    records_.emplace_back(entry.level, entry.message);
    return {};
  }
  // Returns copies in the order of logging, so the caller can inspect them without holding the
  // lock.
  std::vector<std::string> Texts(Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, text] : records_) {
      if (l == level) out.push_back(text);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Level, std::string>> records_;
};

class DiscoveryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level is kDebug so that the back-off's info messages also reach the hook.
    tools::logging::System().Replace(tools::logging::system_logger::NewSystemLogger(
        "r7-office", 0, "1.0.0", Level::kDebug, {hook_}));
    ASSERT_TRUE(discovery_.Start());
    discovery_client::Config config{"",           "http://127.0.0.1:6066", "r7-office", "R7-office",
                                    "plugin_api", discovery_.base_url(),   "1.0.0"};
    // An aliasing pointer with an empty owner: it refers to the system logger without owning it,
    // so releasing the last copy deletes nothing.
    std::shared_ptr<const tools::Logger> system(std::shared_ptr<void>(), &tools::logging::System());
    client_ = discovery_client::NewClient(http_.get(), config,
                                          {discovery_client::ClientWithLogger(system)});
    // Beats every second, the shortest interval the heartbeat loop accepts, since it raises lower
    // values to 1.
    service_ = New(client_, 1);
  }
  void TearDown() override {
    // Joins the heartbeat task first, so it cannot log or call discovery while the logger is
    // replaced and the server is destroyed.
    service_.reset();
    // Installs a logger without the hook, so later tests in the same process do not write to this
    // test's records.
    tools::logging::System().Replace(
        tools::logging::system_logger::NewSystemLogger("r7-office", 0, "1.0.0", Level::kInfo, {}));
  }

  std::size_t Count(DiscoveryCall call) const { return discovery_.Requests(call).size(); }

  std::shared_ptr<RecordingHook> hook_ = std::make_shared<RecordingHook>();
  DiscoveryServer discovery_;
  std::unique_ptr<HTTPClientService> http_ = NewHTTPClientService();
  std::shared_ptr<discovery_client::Interface> client_;
  std::unique_ptr<Interface> service_;
};

TEST_F(DiscoveryServiceTest, RegistersAfterARefusalThenBeatsEveryInterval) {
  // A queued status is used up by one request: the first post is refused and the second gets the
  // normal answer.
  discovery_.QueueStatuses(DiscoveryCall::kRegister, {500});
  auto start = Clock::now();
  auto id = service_->Register(Background(), {.Address = discovery_.base_url()});
  ASSERT_TRUE(id) << id.error().Text();
  // The refused post used up no identifier.
  EXPECT_EQ(*id, 1u);
  // One back-off wait of a second, announced through the system logger.
  EXPECT_GE(Clock::now() - start, 1s);
  // Below 2 s, which leaves no room for a second back-off wait.
  EXPECT_LT(Clock::now() - start, 1950ms);
  EXPECT_EQ(Count(DiscoveryCall::kRegister), 2u);
  // Only the accepted registration is followed by a health check; the refused one goes straight to
  // the back-off.
  EXPECT_EQ(Count(DiscoveryCall::kLookup), 1u);
  EXPECT_THAT(hook_->Texts(Level::kInfo), Contains("Retrying in 1s\n"));

  // The first heartbeat one interval after the health check, then each second.
  ASSERT_TRUE(discovery_.WaitForRequests(DiscoveryCall::kHeartbeat, 2, 3s));
  auto check = discovery_.Requests(DiscoveryCall::kLookup)[0].at;
  auto beats = discovery_.Requests(DiscoveryCall::kHeartbeat);
  // The beat is due about 1 s after the check. The limits rule out one sent at once and one that
  // comes only at the second tick, with some slack for scheduling.
  EXPECT_GE(beats[0].at - check, 900ms);
  EXPECT_LT(beats[0].at - check, 1900ms);
  EXPECT_GE(beats[1].at - beats[0].at, 900ms);
  // A beat addresses the module by name, whereas the withdrawal below uses the identifier.
  EXPECT_EQ(beats[0].target, "/api/module/v1/discovery/r7-office");

  EXPECT_TRUE(service_->Deregister(Background(), discovery_.base_url(), *id));
  auto withdrawals = discovery_.Requests(DiscoveryCall::kDeregister);
  ASSERT_EQ(withdrawals.size(), 1u);
  EXPECT_EQ(withdrawals[0].target, "/api/module/v1/discovery/1");
  EXPECT_TRUE(discovery_.Modules().empty());
  EXPECT_TRUE(hook_->Texts(Level::kError).empty());
  EXPECT_TRUE(hook_->Texts(Level::kWarning).empty());
}

TEST_F(DiscoveryServiceTest, FailingHealthCheckRegistersAgainUntilTheContextEnds) {
  // Unlike a queued status, this one applies to every look-up, so no health check can succeed.
  discovery_.SetStatus(DiscoveryCall::kLookup, 500);
  // Ends between the try at 2 s and the one due at 3 s, which makes the count of three stable.
  auto [ctx, cancel] = platform::WithTimeout(Background(), 2500ms);
  auto id = service_->Register(ctx, {.Address = discovery_.base_url()});
  cancel();
  ASSERT_FALSE(id);
  // The error names the health check because registration itself was accepted each time; a refusal
  // would give the BackoffRetry text.
  EXPECT_EQ(id.error().Text(),
            "discovery_service service register HealthCheck failed: please, check back_url: tools "
            "sigmoidBackoff BackoffRetry Done failed: context deadline exceeded");
  // Registered at 0 s, 1 s and 2 s, each followed by a failed check.
  EXPECT_EQ(Count(DiscoveryCall::kRegister), 3u);
  EXPECT_EQ(Count(DiscoveryCall::kLookup), 3u);
  EXPECT_THAT(hook_->Texts(Level::kError), Contains(id.error().Text()));
  // No heartbeat task was started.
  EXPECT_FALSE(discovery_.WaitForRequests(DiscoveryCall::kHeartbeat, 1, 1200ms));
}

TEST_F(DiscoveryServiceTest, UnreachableDiscoveryRetriesUntilTheContextEnds) {
  discovery_.Stop();
  // Allows posts at about 0 s and 1 s; the context then ends the second back-off wait.
  auto [ctx, cancel] = platform::WithTimeout(Background(), 1500ms);
  auto id = service_->Register(ctx, {.Address = discovery_.base_url()});
  cancel();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(),
            "discovery_service service register BackoffRetry failed: tools sigmoidBackoff "
            "BackoffRetry Done failed: context deadline exceeded");
  auto errors = hook_->Texts(Level::kError);
  // Two refused posts, then the give-up.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors[0], StartsWith("tools discovery_client client Register Post failed: "));
  // The service logs the same error that it returns, after the two logged by the client.
  EXPECT_EQ(errors[2], id.error().Text());
}

TEST_F(DiscoveryServiceTest, HeartbeatRegistersAgainWhenForgottenAndOnlyWarnsOnOtherFailures) {
  auto id = service_->Register(Background(), {.Address = discovery_.base_url()});
  ASSERT_TRUE(id);
  // Discovery forgets the module: the next beat gets 404 and registers again.
  discovery_.RemoveModule("r7-office");
  // The initial registration counts as the first, so the second is the one made by the heartbeat
  // task.
  ASSERT_TRUE(discovery_.WaitForRequests(DiscoveryCall::kRegister, 2, 3s));
  // The health check is sent only after discovery has answered the registration, so once it
  // arrives the module list is settled.
  ASSERT_TRUE(discovery_.WaitForRequests(DiscoveryCall::kLookup, 2, 2s));
  ASSERT_EQ(discovery_.Modules().size(), 1u);
  // Discovery gave a new identifier, while the caller of Register still holds 1.
  EXPECT_EQ(discovery_.Modules()[0].id, 2u);

  // A beat answered 500 only warns; the next tick beats again.
  const std::size_t beats = Count(DiscoveryCall::kHeartbeat);
  discovery_.QueueStatuses(DiscoveryCall::kHeartbeat, {500});
  // Two more beats: the one answered 500 and its successor. The loop logs a failure before it
  // waits for the next tick, so by the second beat the warning is already recorded.
  ASSERT_TRUE(discovery_.WaitForRequests(DiscoveryCall::kHeartbeat, beats + 2, 3s));
  // Still 2, because only the answer for an unknown module leads to a new registration.
  EXPECT_EQ(Count(DiscoveryCall::kRegister), 2u);
  EXPECT_THAT(hook_->Texts(Level::kWarning),
              Contains("discovery_client client Register heartbeat failed: heartbeat failed"));
  EXPECT_TRUE(hook_->Texts(Level::kError).empty());
}

TEST_F(DiscoveryServiceTest, FailedReRegistrationIsAWarning) {
  // The heartbeat context derives from this one, so cancelling it also ends a back-off inside the
  // heartbeat task.
  auto [ctx, cancel] = platform::WithCancel(Background());
  ASSERT_TRUE(service_->Register(ctx, {.Address = discovery_.base_url()}));
  discovery_.RemoveModule("r7-office");
  discovery_.SetStatus(DiscoveryCall::kRegister, 500);
  // The beat at 1 s finds the module gone; registering again is refused
  // until the context ends.
  ASSERT_TRUE(discovery_.WaitForRequests(DiscoveryCall::kRegister, 3, 4s));
  cancel();
  // The warning is written as the task ends, so the records may be read only after this.
  service_.reset();  // joins the task
  EXPECT_THAT(hook_->Texts(Level::kWarning),
              Contains(StartsWith("discovery_client client Register register failed: "
                                  "discovery_service service register BackoffRetry failed: ")));
}

TEST_F(DiscoveryServiceTest, DeregisterAnswered500WarnsReturnsTrueAndStopsTheHeartbeat) {
  auto id = service_->Register(Background(), {.Address = discovery_.base_url()});
  ASSERT_TRUE(id);
  discovery_.QueueStatuses(DiscoveryCall::kDeregister, {500});
  // True because discovery answered at all; the error status appears only as the client's warning.
  EXPECT_TRUE(service_->Deregister(Background(), discovery_.base_url(), *id));
  EXPECT_THAT(hook_->Texts(Level::kWarning),
              Contains("tools discovery_client client Deregister failed: discovery-client Goodbye "
                       "- unexpected response status: 500 Internal Server Error"));
  EXPECT_TRUE(hook_->Texts(Level::kError).empty());
  // The module is still registered, but no beat follows.
  EXPECT_FALSE(discovery_.WaitForRequests(DiscoveryCall::kHeartbeat, 1, 1500ms));
}

TEST_F(DiscoveryServiceTest, UnreachableDeregisterIsAnErrorAndFalse) {
  auto id = service_->Register(Background(), {.Address = discovery_.base_url()});
  ASSERT_TRUE(id);
  discovery_.Stop();
  // With the server stopped no answer comes back, and only this case makes the service log an
  // error of its own.
  EXPECT_FALSE(service_->Deregister(Background(), discovery_.base_url(), *id));
  EXPECT_THAT(hook_->Texts(Level::kError),
              Contains("discovery_service service Deregister Deregister failed"));
}

TEST_F(DiscoveryServiceTest, EndOfTheRegisterContextStopsTheHeartbeatWithoutWithdrawing) {
  auto [ctx, cancel] = platform::WithCancel(Background());
  ASSERT_TRUE(service_->Register(ctx, {.Address = discovery_.base_url()}));
  ASSERT_TRUE(discovery_.WaitForRequests(DiscoveryCall::kHeartbeat, 1, 2s));
  cancel();
  // Read after the cancel, so that beats sent earlier are not mistaken for new ones; the wait
  // below spans more than one interval.
  const std::size_t beats = Count(DiscoveryCall::kHeartbeat);
  EXPECT_FALSE(discovery_.WaitForRequests(DiscoveryCall::kHeartbeat, beats + 1, 1300ms));
  // The end of the context stops only the task; withdrawing the module takes an explicit
  // Deregister.
  EXPECT_EQ(Count(DiscoveryCall::kDeregister), 0u);
  EXPECT_EQ(discovery_.Modules().size(), 1u);
}

TEST_F(DiscoveryServiceTest, RegistrationBodyCarriesTheRoleModelWhenGiven) {
  discovery_client::RoleModel role;
  role.ModuleAccess = true;
  ASSERT_TRUE(
      service_->Register(Background(), {.Address = discovery_.base_url(), .RoleModel = role}));
  auto modules = discovery_.Modules();
  ASSERT_EQ(modules.size(), 1u);
  // Looks for one field in the JSON text, so the other fields and their order do not matter.
  EXPECT_THAT(modules[0].role_model, HasSubstr(R"("module_access":true)"));
}

}  // namespace
}  // namespace tools::remote::discovery_service
