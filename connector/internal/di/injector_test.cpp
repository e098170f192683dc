#include "connector/internal/di/injector.h"

#include <gtest/gtest.h>

#include "connector/api/http/server.h"
#include "connector/config/config.h"
#include "connector/internal/tools/rest-service/rest_service.h"
#include "tools/rabbitmq/connection.h"
#include "tools/remote/discovery-service/service.h"

namespace di {
namespace {

// The HTTP side and the registration service come up without the broker:
// asking for them dials nothing (the configured broker port is closed), and
// the rest service is one instance shared by its users.
TEST(Injector, BuildsTheHttpSideAndRegistrationWithoutTheBroker) {
  auto c = MakeInjector();
  auto server = platform::di::GetFromDI<http_api::Server>(*c);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto registration = platform::di::GetFromDI<tools::remote::discovery_service::Interface>(*c);
  ASSERT_TRUE(registration.has_value()) << registration.error().Text();
  // Inputs first, in parameter (and record field) order.
  const std::vector<std::string> order = {
      "health_check.Handler",    "metrics_service.Service", "rest_service.Service",
      "metrics.Handler",         "remote.HTTPClientService", "discovery_client.Client",
      "storage_client.Client",   "plugin_service.Service",  "plugin_use_case.UseCase",
      "plugin_api.Handler",      "export_api.Handler",      "http_api.Router",
      "http_api.Server",         "discovery_service.Service"};
  EXPECT_EQ(c->Built(), order);
  auto rest1 = platform::di::GetFromDI<rest_service::Service>(*c);
  auto rest2 = platform::di::GetFromDI<rest_service::Service>(*c);
  ASSERT_TRUE(rest1.has_value() && rest2.has_value());
  EXPECT_EQ(rest1->get(), rest2->get());
}

// The assembly refuses a second constructor for a type it already builds.
TEST(Injector, RefusesASecondConstructorForAType) {
  auto c = MakeInjector();
  platform::Error err = c->Provide([] { return std::shared_ptr<rest_service::Service>(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::di::IsDuplicate(err)) << err.Text();
}

// A broker that cannot be reached: the request for the connection fails with
// the chain of components being built and the dial error wrapped twice.
TEST(Injector, BrokerDialFailureNamesTheChain) {
  config::Get().RabbitMQ.Host = "127.0.0.1";
  config::Get().RabbitMQ.Port = "1";
  auto c = MakeInjector();
  auto conn = platform::di::GetFromDI<tools::rabbitmq::Connection>(*c);
  ASSERT_FALSE(conn.has_value());
  const std::string text = conn.error().Text();
  EXPECT_NE(text.find("rabbitmq.Connection"), std::string::npos) << text;
  EXPECT_NE(text.find("di - provideRabbit Dial failed: di provideRabbit Dial failed"), std::string::npos) << text;
}

}  // namespace
}  // namespace di
