// The broker layer of the assembly: the client settings from the
// configuration, and dialling the private test broker with a password that a
// URL would have to escape.

#include "connector/internal/di/ampq_layer.h"

#include <gtest/gtest.h>

#include "platform/amqp/testing/broker.h"

namespace di {
namespace {

// The values hold characters that have a meaning in an address, and "%40" must stay as written
// rather than become "@".
TEST(RabbitClientConfig, TakesTheSettingsAsTheyAre) {
  auto c = rabbitClientConfig(
      {.User = "r7 user", .Password = "p@ss/w:rd%40", .Host = "::1", .Port = "5672", .VHost = ""});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->user, "r7 user");
  EXPECT_EQ(c->password, "p@ss/w:rd%40");
  EXPECT_EQ(c->host, "::1");
  EXPECT_EQ(c->port, 5672);
  EXPECT_EQ(c->vhost, "/");  // the broker's default
  EXPECT_EQ(c->heartbeat, std::chrono::seconds(10));
  EXPECT_EQ(c->locale, "en_US");

  EXPECT_EQ(rabbitClientConfig({.Port = "5672", .VHost = "/prod"})->vhost, "/prod");
  // Each text fails for its own reason: no digits, just below the range, just above it, a tail
  // left after the number, and a sign that an unsigned number cannot take.
  for (const char* port : {"", "0", "65536", "56x", "-1"}) {
    EXPECT_FALSE(rabbitClientConfig({.Port = port})) << "port \"" << port << "\"";
  }
}

TEST(ProvideRabbit, DialsWithThePasswordAsConfiguredAndNeverShowsIt) {
  auto broker = platform::amqp::testing::LoadTestBroker();
  ASSERT_TRUE(broker) << broker.error().Text();
  // Checks the premise: a password without "@" or "/" would connect even if it had been pasted
  // into an address, and the test would prove nothing.
  ASSERT_NE(broker->password.find_first_of("@/"), std::string::npos);
  config::RabbitMQConfig cfg{.User = broker->user,
                             .Password = broker->password,
                             .Host = "127.0.0.1",
                             .Port = std::to_string(broker->port),
                             .VHost = "/"};
  auto conn = provideRabbit(platform::Background(), cfg);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE((*conn)->IsAlive());
  (*conn)->Close(platform::Background());

  // Only the password changes from the dial that succeeded, so the refusal comes from the login.
  // It holds "@" and "/" as well, which makes the search for it in the error text meaningful.
  cfg.Password = "wrong@pass/word";
  auto refused = provideRabbit(platform::Background(), cfg);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().Text();
  // rfind with position 0 matches only at the start, so this checks the prefix: the outer wrap
  // comes first, then the inner one, then the cause.
  EXPECT_EQ(text.rfind("di - provideRabbit Dial failed: di provideRabbit Dial failed: ", 0), 0u)
      << text;
  EXPECT_EQ(text.find("wrong@pass/word"), std::string::npos) << text;
}

}  // namespace
}  // namespace di
