/*
 * Runs the connector's discovery client against a fake discovery server and checks the requests
 * that arrive there. The test changes the process-wide configuration and version, so it puts the
 * addresses back and clears the version when the calls are done.
 */
#include "connector/internal/remote/discovery-client/discovery_client.h"

#include <gtest/gtest.h>

#include "connector/config/config.h"
#include "tests/fakes/discovery_server.h"
#include "tools/version.h"

namespace discovery_client {
namespace {

TEST(ConnectorDiscoveryClientTest, RegistersWithTheServiceIdentityFromTheConfiguration) {
  fakes::DiscoveryServer discovery;
  ASSERT_TRUE(discovery.Start());
  const std::string back_url = config::Get().Module.BackUrl;
  const std::string discovery_url = config::Get().Discovery.Url;
  // Both addresses have to be set before NewClient, which reads them while building the identity.
  config::Get().Module.BackUrl = "http://127.0.0.1:6066";
  config::Get().Discovery.Url = discovery.base_url();
  tools::SetVersion("3.1.4");
  auto http = tools::remote::NewHTTPClientService();
  auto client = NewClient(*http);

  auto [ok, id] = client->Register(platform::Background(), discovery.base_url(), std::nullopt);
  EXPECT_TRUE(ok);
  EXPECT_EQ(id, 1u);
  // The configured discovery address serves the others.
  EXPECT_TRUE(client->HealthCheckMe(platform::Background()));
  // The cleanup comes before the ASSERT on the request count, since a failed ASSERT would return
  // and leave the changed settings to later tests.
  tools::SetVersion("");
  config::Get().Module.BackUrl = back_url;
  config::Get().Discovery.Url = discovery_url;

  auto requests = discovery.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"front_url":"","back_url":"http://127.0.0.1:6066","version":"3.1.4",)"
            R"("name":"r7-office","display_name":"R7-office","type":"plugin_api"})");
  EXPECT_EQ(requests[1].target, "/api/v1/discovery/r7-office");
}

}  // namespace
}  // namespace discovery_client
