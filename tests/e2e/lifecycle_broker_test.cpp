// The whole run lifecycle of the built binary with a local discovery service
// and the test broker: register, ship log lines with the discovery id, beat,
// and withdraw with the stored id on SIGTERM.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "platform/amqp/connection.h"
#include "platform/amqp/testing/broker.h"
#include "platform/http/testing/raw_client.h"
#include "tests/e2e/service_process.h"
#include "tests/fakes/discovery_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using fakes::DiscoveryCall;

// Text as a JSON string literal (the test password holds no quotes, but the
// configuration must not depend on that).
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(LifecycleWithBroker, RegistersShipsBeatsAndWithdrawsOnSigterm) {
  auto broker = platform::amqp::testing::LoadTestBroker();
  ASSERT_TRUE(broker.has_value()) << broker.error().Text();
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 120s);

  // A queue on the log exchange (declared as the service declares it), to
  // see the shipped lines.
  auto reader = platform::amqp::Connection::Dial(ctx, broker->ClientConfig());
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  auto ch = (*reader)->OpenChannel(ctx);
  ASSERT_TRUE(ch.has_value()) << ch.error().Text();
  ASSERT_FALSE((*ch)->ExchangeDeclare(ctx, {.name = "logstash", .kind = "topic"}));
  auto q = (*ch)->QueueDeclare(ctx, {.exclusive = true});
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  ASSERT_FALSE((*ch)->QueueBind(ctx, q->name, "logstash.r7-office.system", "logstash"));
  auto deliveries = (*ch)->Consume(ctx, {.queue = q->name, .auto_ack = true});
  ASSERT_TRUE(deliveries.has_value()) << deliveries.error().Text();

  fakes::DiscoveryServer discovery;
  ASSERT_TRUE(discovery.Start().has_value());
  ServiceProcess proc;
  const std::uint16_t port = FreePort();
  auto cfg = proc.WriteConfig(fmt::format(
      R"({{"http": {{"host": "127.0.0.1", "port": {0}}}, "log": {{"path": "log/r7-office.log"}},
          "module": {{"back_url": "http://127.0.0.1:{0}"}}, "discovery": {{"url": "{1}"}},
          "rabbit_mq": {{"host": "127.0.0.1", "port": "{2}", "user": {3}, "password": {4}}}}})",
      port, discovery.base_url(), broker->port, JsonString(broker->user), JsonString(broker->password)));
  proc.Start({"--config", cfg.string(), "run"});
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Stdout() << proc.Stderr();
  ASSERT_TRUE(discovery.WaitForRequests(DiscoveryCall::kRegister, 1, 10s));
  const auto registered_at = discovery.Requests(DiscoveryCall::kRegister)[0].at;

  // Once registered, a request's access line also goes to the broker,
  // stamped with the discovery id.
  std::string shipped;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       shipped.find("Path=/api/v1/info") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    if (proc.Stdout().find("plugin-service registry success") != std::string::npos) {
      (void)platform::http::testing::Do(port, "GET", "/api/v1/info");
    }
    auto [wait, stop] = platform::WithTimeout(ctx, 1s);
    auto d = (*deliveries)->Receive(wait);
    stop();
    if (d.has_value() && d->has_value()) shipped += (*d)->body;
  }
  ASSERT_NE(shipped.find("Path=/api/v1/info"), std::string::npos) << shipped << proc.Stdout();
  EXPECT_NE(shipped.find("instanceID=1 "), std::string::npos) << shipped;
  // The password never reaches the log.
  EXPECT_EQ(proc.Stdout().find(broker->password), std::string::npos);

  // The first heartbeat comes one interval (30 s) after registration.
  ASSERT_TRUE(discovery.WaitForRequests(DiscoveryCall::kHeartbeat, 1, 45s)) << proc.Stdout();
  auto beat = discovery.Requests(DiscoveryCall::kHeartbeat)[0];
  EXPECT_EQ(beat.method, "PUT");
  EXPECT_EQ(beat.path, "/api/module/v1/discovery/r7-office");
  EXPECT_GE(beat.at - registered_at, 29s);

  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(), 0) << proc.Stdout() << proc.Stderr();
  auto withdrawals = discovery.Requests(DiscoveryCall::kDeregister);
  ASSERT_EQ(withdrawals.size(), 1u);
  EXPECT_EQ(withdrawals[0].path, "/api/module/v1/discovery/1");
  EXPECT_TRUE(discovery.Modules().empty());
  (void)(*reader)->Close(ctx);
  cancel();
}

}  // namespace
}  // namespace e2e
