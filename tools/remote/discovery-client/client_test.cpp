/*
 * Drives the discovery client over HTTP against a fake discovery server and compares what was
 * sent, what came back and what was logged. The fixture starts the server and builds a client with
 * a capturing logger; a test then adds modules or queues statuses, makes its calls and reads the
 * recorded requests and log texts. Both records grow during a test, so checks on a count or an
 * index depend on the calls made before them. Transport failures come from a second address whose
 * listener has stopped.
 */
#include "tools/remote/discovery-client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakes/discovery_server.h"
#include "tools/remote/discovery-client/capture_logger_test.h"

namespace tools::remote::discovery_client {
namespace {

using fakes::DiscoveryCall;
using fakes::DiscoveryServer;
using platform::Background;
using platform::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// GoogleTest builds a new fixture for each test, so ids, recorded requests and log texts start
// afresh; the first id of 1 expected below rests on that.
class DiscoveryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with client_
    // still null.
    ASSERT_TRUE(discovery_.Start());
    client_ = MakeClient(discovery_.base_url());
  }

  std::shared_ptr<Interface> MakeClient(const std::string& discovery_address) {
    // The values go by position in Config: front URL, back URL, name, display name, type,
    // discovery address, version. All are strings, so reordering the fields there would shift them
    // without a compile error.
    Config config{"",           "http://127.0.0.1:6066", "r7-office", "R7-office",
                  "plugin_api", discovery_address,       "1.4.2"};
    return NewClient(http_.get(), config, {ClientWithLogger(logger_)});
  }

  // A base URL at which nothing listens.
  std::string RefusingURL() {
    DiscoveryServer gone;
    // EXPECT and not ASSERT, because the fatal macros need a function that returns void.
    EXPECT_TRUE(gone.Start());
    gone.Stop();
    return gone.base_url();
  }

  DiscoveryServer discovery_;
  std::unique_ptr<HTTPClientService> http_ = NewHTTPClientService();
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  // Declared after http_ and so destroyed before it: the client calls through that service, which
  // must outlive it.
  std::shared_ptr<Interface> client_;
};

TEST_F(DiscoveryClientTest, RegisterPostsTheIdentityToThePathOfTheBaseWithItsQuery) {
  // The path is here to be dropped and the query to be kept: the target below has no
  // /ignored/path, while a%20b arrives with its escape unchanged.
  const std::string base = discovery_.base_url() + "/ignored/path?tenant=a%20b";
  auto [ok, id] = client_->Register(Background(), base, std::nullopt);
  EXPECT_TRUE(ok);
  EXPECT_EQ(id, 1u);

  auto requests = discovery_.Requests(DiscoveryCall::kRegister);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/module/v1/discovery?tenant=a%20b");
  EXPECT_EQ(requests[0].headers.Get("Content-Type"), "application/json");
  // The whole text is compared, so the member order counts, and without a role model the
  // role_model member must be absent, not null.
  EXPECT_EQ(requests[0].body,
            R"({"front_url":"","back_url":"http://127.0.0.1:6066","version":"1.4.2",)"
            R"("name":"r7-office","display_name":"R7-office","type":"plugin_api"})");
  // ElementsAre wants exactly one debug line, so this check has to come before the second
  // registration.
  EXPECT_THAT(logger_->Texts(Level::kDebug),
              ElementsAre("tools: Trying to register in service discovery with url: " +
                          discovery_.base_url() + "/api/module/v1/discovery?tenant=a%20b"));

  // A second registration gets the next id.
  EXPECT_EQ(client_->Register(Background(), discovery_.base_url(), std::nullopt).second, 2u);
}

TEST_F(DiscoveryClientTest, RegisterSendsTheRoleModelWhenGiven) {
  // By position: the name, one group "Files" with the right "Read" of code 3 and the full access
  // code 7, then administrator code 1, analytic code 2, no user codes, and module access.
  RoleModel role{
      {{"ru", "Офис"}}, {{{{"en", "Files"}}, {{{{"en", "Read"}}, 3}}, 7}}, {1}, {2}, {}, true};
  ASSERT_TRUE(client_->Register(Background(), discovery_.base_url(), role).first);
  auto requests = discovery_.Requests(DiscoveryCall::kRegister);
  ASSERT_EQ(requests.size(), 1u);
  // The two closing braces at the end, one for the role model and one for the request, pin
  // role_model as the last member. An empty code list is expected as [].
  EXPECT_THAT(
      requests[0].body,
      HasSubstr(R"("type":"plugin_api","role_model":{"name":[{"region":"ru","value":"Офис"}],)"
                R"("groups":[{"name":[{"region":"en","value":"Files"}],)"
                R"("rights":[{"name":[{"region":"en","value":"Read"}],"code":3}],)"
                R"("full_access_right_code":7}],"default_administrator_codes":[1],)"
                R"("default_analytic_codes":[2],"default_user_codes":[],"module_access":true}})"));
}

TEST_F(DiscoveryClientTest, RegisterFailures) {
  // Refused status: failure without a line.
  discovery_.QueueStatuses(DiscoveryCall::kRegister, {500});
  EXPECT_EQ(client_->Register(Background(), discovery_.base_url(), std::nullopt),
            std::make_pair(false, std::uint64_t{0}));
  // Checked before the transport failure, so that the single error line counted below can only
  // come from that one.
  EXPECT_TRUE(logger_->Texts(Level::kError).empty());

  // Transport failure: failure with an error line.
  EXPECT_EQ(client_->Register(Background(), RefusingURL(), std::nullopt),
            std::make_pair(false, std::uint64_t{0}));
  auto errors = logger_->Texts(Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("tools discovery_client client Register Post failed: "));
}

TEST_F(DiscoveryClientTest, DeregisterDeletesTheIdAndCountsAnyAnswerAsReached) {
  // With id 7 the path /x gives way to /api/module/v1/discovery/7, and y=1 is carried over behind
  // it.
  EXPECT_TRUE(client_->Deregister(Background(), discovery_.base_url() + "/x?y=1", 7));
  auto requests = discovery_.Requests(DiscoveryCall::kDeregister);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, "/api/module/v1/discovery/7?y=1");
  EXPECT_EQ(requests[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "");
  // The fake does not know id 7: 404, a warning, still true.
  EXPECT_THAT(
      logger_->Texts(Level::kWarning),
      ElementsAre("tools discovery_client client Deregister failed: discovery-client Goodbye "
                  "- unexpected response status: 404 Not Found"));

  // Without an answer the result turns false and the line is logged as an error, where the 404
  // above gave true and a warning.
  EXPECT_FALSE(client_->Deregister(Background(), RefusingURL(), 7));
  auto errors = logger_->Texts(Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("tools discovery_client client Deregister Delete failed: "));
}

TEST_F(DiscoveryClientTest, DiscoveryFindsAModuleByItsCleanedPath) {
  discovery_.AddModule({.back_url = "http://127.0.0.1:9000/storage", .name = "storage"});
  // The name is cleaned like a path: x is cancelled by the "..", the last "." falls away, and
  // storage remains.
  auto found = client_->Discovery(Background(), "x/../storage/.");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->BackURL, "http://127.0.0.1:9000/storage");
  EXPECT_EQ(found->Name, "storage");
  EXPECT_EQ(found->ID, 1u);
  EXPECT_TRUE(found->Status);
  auto requests = discovery_.Requests();
  // A single request shows that the client cleaned the name itself, with no redirect in between.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/discovery/storage");
}

TEST_F(DiscoveryClientTest, DiscoveryFailures) {
  auto empty = client_->Discovery(Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(platform::Is(empty.error(), ErrEmptyServiceName));
  EXPECT_EQ(empty.error().Text(), "empty service name");
  // Has to run before the next look-up, since it shows that the call without a name sent nothing.
  EXPECT_TRUE(discovery_.Requests().empty());

  auto missing = client_->Discovery(Background(), "storage");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "tools discovery_client Discovery failed: unexpected response status: 404 Not Found");

  // The texts tell the failures apart: "Discovery failed" follows an answer with a bad status,
  // "Discovery Get failed" a request that got no answer.
  auto refused = MakeClient(RefusingURL())->Discovery(Background(), "storage");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("tools discovery_client Discovery Get failed: "));
}

TEST_F(DiscoveryClientTest, DiscoveryListSendsOnlyTheSetParametersSortedByName) {
  discovery_.AddModule({.front_url = "", .name = "a", .type = "storage api"});
  discovery_.AddModule({.front_url = "http://f", .name = "b", .type = "storage api"});
  discovery_.AddModule({.front_url = "", .name = "c", .type = "other"});
  // An offset or limit of zero counts as unset and is left out. HasFrontUrl is an optional, so
  // false is a set value and is sent.
  RequestList filter{
      .Offset = 0, .Limit = 0, .Type = {"storage api", "plugin_api"}, .HasFrontUrl = false};
  auto list = client_->DiscoveryList(Background(), filter);
  ASSERT_TRUE(list) << list.error().Text();
  // Of the three modules, b drops out by its front URL and c by its type, which leaves a.
  EXPECT_EQ(list->Total, 1);
  ASSERT_EQ(list->Rows.size(), 1u);
  EXPECT_EQ(list->Rows[0].Name, "a");

  filter.Offset = 5;
  ASSERT_TRUE(client_->DiscoveryList(Background(), filter));
  auto requests = discovery_.Requests(DiscoveryCall::kList);
  ASSERT_EQ(requests.size(), 2u);
  // The parameters are sorted by name, but the values of type keep the order of the vector, with
  // the space encoded as a plus sign.
  EXPECT_EQ(requests[0].target,
            "/api/v1/discovery?has_front_url=false&type=storage+api&type=plugin_api");
  EXPECT_EQ(requests[1].target,
            "/api/v1/discovery?has_front_url=false&offset=5&type=storage+api&type=plugin_api");

  RequestList all{.Offset = 0, .Limit = 2, .OrderBy = "name", .OrderDirection = "desc"};
  ASSERT_TRUE(client_->DiscoveryList(Background(), all));
  // Index 2 is the third list call of this test; a call added above would shift it.
  EXPECT_EQ(discovery_.Requests(DiscoveryCall::kList)[2].target,
            "/api/v1/discovery?limit=2&order_by=name&order_direction=desc");

  discovery_.QueueStatuses(DiscoveryCall::kList, {503});
  auto failed = client_->DiscoveryList(Background(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "tools discovery_client client DiscoveryList failed: unexpected response status: 503 "
            "Service Unavailable");
  // The refused call is recorded as well. Its default filter sets nothing, so the target lacks
  // even the question mark.
  EXPECT_EQ(discovery_.Requests(DiscoveryCall::kList)[3].target, "/api/v1/discovery");
}

TEST_F(DiscoveryClientTest, HeartbeatStatuses) {
  discovery_.AddModule({.name = "r7-office"});
  struct Case {
    int status;  // 0: the fake's own answer (200 for a registered module)
    const platform::Error* want;
  };
  // A default Error tests false and stands for success. The cases hold pointers, so it has to
  // outlive the loop.
  const platform::Error none;
  // 201 is among the failures: a heartbeat succeeds on 200 alone, not on the whole 2xx range.
  for (const Case& c :
       {Case{0, &none}, Case{400, &ErrServiceNotRegistered}, Case{404, &ErrServiceNotRegistered},
        Case{500, &ErrHeartbeatFailed}, Case{201, &ErrHeartbeatFailed}}) {
    // Each status is queued right before the call it is meant for.
    if (c.status) discovery_.QueueStatuses(DiscoveryCall::kHeartbeat, {c.status});
    platform::Error err = client_->Heartbeat(Background());
    if (!*c.want) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(platform::Is(err, *c.want)) << c.status << ": " << err.Text();
    }
  }
  auto requests = discovery_.Requests(DiscoveryCall::kHeartbeat);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/api/module/v1/discovery/r7-office");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].headers.Has("Content-Type"));

  // Nothing is queued now, so the refusal comes from the fake's own state and not from a scripted
  // status.
  discovery_.RemoveModule("r7-office");
  EXPECT_TRUE(platform::Is(client_->Heartbeat(Background()), ErrServiceNotRegistered));
  EXPECT_THAT(MakeClient(RefusingURL())->Heartbeat(Background()).Text(),
              StartsWith("tools discovery_client client heartbeat Put failed: "));
}

TEST_F(DiscoveryClientTest, HealthCheck) {
  discovery_.AddModule({.name = "r7-office"});
  EXPECT_TRUE(client_->HealthCheckMe(Background()));
  EXPECT_FALSE(client_->HealthCheck(Background(), "storage"));
  // The module is still registered, so the false below comes from the status alone.
  discovery_.QueueStatuses(DiscoveryCall::kLookup, {500});
  EXPECT_FALSE(client_->HealthCheckMe(Background()));
  auto requests = discovery_.Requests(DiscoveryCall::kLookup);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/v1/discovery/r7-office");
  EXPECT_EQ(requests[1].target, "/api/v1/discovery/storage");
  // An answer other than 200 is not logged at any level. This must precede the refused call, which
  // adds a warning.
  EXPECT_TRUE(logger_->Records().empty());

  EXPECT_FALSE(MakeClient(RefusingURL())->HealthCheck(Background(), "storage"));
  auto warnings = logger_->Texts(Level::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("tools discovery_client client HealthCheck(storage) failed "
                                      "during request discovery: "));
}

TEST_F(DiscoveryClientTest, GetGeneralMetrics) {
  auto metrics = client_->GetGeneralMetrics(Background());
  ASSERT_TRUE(metrics) << metrics.error().Text();
  // No module was added in this test, hence the 0. The final newline shows that the body is
  // returned untrimmed.
  EXPECT_EQ(*metrics, "discovery_registered_modules 0\n");
  EXPECT_EQ(discovery_.Requests()[0].target, "/metrics");

  discovery_.QueueStatuses(DiscoveryCall::kMetrics, {500});
  EXPECT_EQ(client_->GetGeneralMetrics(Background()).error().Text(),
            "tools discovery_client GetMetrics failed: unexpected response status: 500 Internal "
            "Server Error");
  EXPECT_THAT(MakeClient(RefusingURL())->GetGeneralMetrics(Background()).error().Text(),
              StartsWith("tools discovery_client GetMetrics Get failed: "));
}

}  // namespace
}  // namespace tools::remote::discovery_client

namespace tools::remote::discovery_client {
namespace {

// EXPECT_DEATH runs the call in a child process and searches its stderr for the pattern.
// GoogleTest runs suites whose names end in DeathTest first, and a plain TEST starts no fake
// server.
TEST(DiscoveryClientDeathTest, NoHTTPClientServiceStopsTheProcess) {
  EXPECT_DEATH(NewClient(nullptr, Config{}), "is nil!");
}

}  // namespace
}  // namespace tools::remote::discovery_client
