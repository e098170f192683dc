// End-to-end tests of the run lifecycle of the built binary: registration
// with a local discovery service, heartbeats, withdrawal on SIGTERM, and the
// orderly stop when the broker cannot be reached after registration.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "platform/http/testing/raw_client.h"
#include "tests/e2e/service_process.h"
#include "tests/fakes/discovery_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using fakes::DiscoveryCall;

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(discovery_.Start().has_value()); }

  // Starts the service against the fake discovery service; the broker at
  // 127.0.0.1:broker_port. wait: until it listens.
  void Launch(std::uint16_t broker_port, bool wait = true) {
    port_ = FreePort();
    auto cfg = proc_.WriteConfig(fmt::format(
        R"({{"http": {{"host": "127.0.0.1", "port": {0}}}, "log": {{"path": "log/r7-office.log"}},
            "module": {{"back_url": "http://127.0.0.1:{0}"}}, "discovery": {{"url": "{1}"}},
            "rabbit_mq": {{"host": "127.0.0.1", "port": "{2}"}}}})",
        port_, discovery_.base_url(), broker_port));
    proc_.Start({"--config", cfg.string(), "run"});
    if (wait) ASSERT_TRUE(proc_.WaitListening(port_)) << proc_.Stdout() << proc_.Stderr();
  }

  std::string Log() const { return proc_.Stdout() + proc_.Stderr(); }

  fakes::DiscoveryServer discovery_;
  ServiceProcess proc_;
  std::uint16_t port_ = 0;
};

// Registration keeps failing: the HTTP side serves meanwhile, and SIGTERM
// withdraws with discovery id 0 and ends with status 0.
TEST_F(Lifecycle, SigtermBeforeRegistrationWithdrawsIdZero) {
  discovery_.SetStatus(DiscoveryCall::kRegister, 500);
  Launch(FreePort());
  ASSERT_TRUE(discovery_.WaitForRequests(DiscoveryCall::kRegister, 2, 10s)) << Log();
  auto health = platform::http::testing::Do(port_, "GET", "/api/health-check");
  EXPECT_EQ(health.status, 200);
  proc_.Signal(SIGTERM);
  EXPECT_EQ(proc_.Wait(), 0) << Log();
  auto withdrawals = discovery_.Requests(DiscoveryCall::kDeregister);
  ASSERT_EQ(withdrawals.size(), 1u) << Log();
  EXPECT_EQ(withdrawals[0].method, "DELETE");
  EXPECT_EQ(withdrawals[0].path, "/api/module/v1/discovery/0");
  const std::string log = Log();
  EXPECT_NE(log.find("Retrying in 1s"), std::string::npos) << log;
  EXPECT_EQ(log.find("plugin-service registry success"), std::string::npos) << log;
  // The registration hook runs before the server's.
  auto registry = log.find(R"(for component: \"serviceRegistry\" (order: 1))");
  auto server = log.find(R"(for component: \"httpServer\" (order: 2))");
  ASSERT_NE(registry, std::string::npos) << log;
  ASSERT_NE(server, std::string::npos) << log;
  EXPECT_LT(registry, server);
}

// Registered, but the broker cannot be dialled: the service withdraws with
// the id it got and stops on its own with status 0, saying why.
TEST_F(Lifecycle, RegisteredWithoutBrokerWithdrawsAndExits) {
  Launch(FreePort(), /*wait=*/false);
  auto status = proc_.Wait(40s);
  ASSERT_TRUE(status.has_value()) << Log();
  EXPECT_EQ(*status, 0) << Log();
  auto registrations = discovery_.Requests(DiscoveryCall::kRegister);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_NE(registrations[0].body.find(R"("name":"r7-office")"), std::string::npos) << registrations[0].body;
  EXPECT_NE(registrations[0].body.find(fmt::format(R"("back_url":"http://127.0.0.1:{}")", port_)),
            std::string::npos)
      << registrations[0].body;
  auto withdrawals = discovery_.Requests(DiscoveryCall::kDeregister);
  ASSERT_EQ(withdrawals.size(), 1u) << Log();
  EXPECT_EQ(withdrawals[0].path, "/api/module/v1/discovery/1");
  const std::string log = Log();
  EXPECT_NE(log.find("HTTP server listening on"), std::string::npos) << log;
  EXPECT_NE(log.find("plugin-service registry success"), std::string::npos) << log;
  EXPECT_NE(log.find("di - provideRabbit Dial failed: di provideRabbit Dial failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
