/*
 * Checks how the connector sets up the toolkit's storage client: the module name it looks up, the
 * logger it passes on, the header it sends, and the crash on a missing input. A fake storage
 * server over a temporary directory takes the calls.
 */
#include "connector/internal/remote/storage-client/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/fakes/storage_server.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/remote/storage-client/testing/retrying_resolver.h"

namespace storage_client {
namespace {

namespace toolkit = tools::remote::storage_client;

TEST(ConnectorStorageClient, CallsAsR7OfficeAndLogsThroughTheSystemLogger) {
  char tmpl[] = "/tmp/connector_storage_client_test.XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl must be a writable array and holds the
  // real path afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fakes::StorageServer storage({.root = tmpl});
  ASSERT_TRUE(storage.Start());
  auto http = tools::remote::NewHTTPClientService();
  const tools::Logger* resolver_logger = nullptr;
  auto client = NewClient(http.get(), [&](std::string_view name, const tools::Logger& logger) {
    EXPECT_EQ(name, "file-storage");
    resolver_logger = &logger;
    return std::make_unique<toolkit::testing::RetryingResolver>(
        [&] { return storage.base_url(); });
  });
  // The factory has already run by now, within NewClient; otherwise the pointer would still be
  // null.
  EXPECT_EQ(resolver_logger, &tools::logging::System());

  storage.AddFile("a.csv", "x");
  // The call returns an error, so false means success.
  ASSERT_FALSE(client->MakePermanent(platform::Background(), "a.csv"));
  auto requests = storage.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.Get("Module-Name"), "r7-office");
  storage.Stop();
  std::filesystem::remove_all(tmpl);
}

// EXPECT_DEATH runs its statement in a child process, so the crash does not end the test run. Each
// case leaves out one input only, which ties the message to that input.
TEST(ConnectorStorageClientDeathTest, MissingInputsAreNil) {
  auto http = tools::remote::NewHTTPClientService();
  toolkit::ResolverFactory resolvers = [](std::string_view, const tools::Logger&) {
    return std::unique_ptr<toolkit::Resolver>();
  };
  EXPECT_DEATH((void)NewClient(nullptr, resolvers), "httpClient is nil!");
  EXPECT_DEATH((void)NewClient(http.get(), {}), "discoveryClient is nil!");
}

}  // namespace
}  // namespace storage_client
