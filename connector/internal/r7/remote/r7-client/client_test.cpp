/*
 * Checks URL building on its own, then runs the client over real HTTP against a fake document
 * server, and last against a hand-built router that issues a link to another host. Fixture tests
 * call Start first, because Client takes its base URL from the running server. The fake records
 * the requests it receives, and tests read them back by kind of call. Faults set between calls
 * change the answers that follow. Since every client operation logs in anew, the first recorded
 * token belongs to the first operation that logged in.
 */
#include "connector/internal/r7/remote/r7-client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/config/testing/temp_dir.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/io/reader.h"
#include "tests/fakes/r7_document_server.h"

namespace r7_client {
namespace {

using fakes::R7Call;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Optional;

// Lengths compared with this text are in bytes, not characters: in UTF-8 the six Cyrillic letters
// take 12 bytes, so the whole is 11 + 16 = 27.
constexpr std::string_view kReport = "city,total\nМосква,10\n";

class R7ClientTest : public ::testing::Test {
 protected:
  // Leaves one file and one folder in the served root, which is what the listing test counts. The
  // ASSERT returns from Start only, so a failed start does not by itself end the calling test.
  void Start(std::string base_path = "") {
    dir_.Write("отчёт.csv", kReport);
    std::filesystem::create_directory(dir_.path() + "/Sub");
    server_ = std::make_unique<fakes::R7DocumentServer>(fakes::R7DocumentServerOptions{
        .root = dir_.path(), .login = "ivan", .password = "pw", .base_path = base_path});
    ASSERT_TRUE(server_->Start().has_value());
  }

  // Needs Start to have run. The suffix lands directly after the server's base URL, so "?tenant=7"
  // becomes the query of the client's base.
  std::unique_ptr<Interface> Client(std::string password = "pw", std::string suffix = "") {
    return NewClient("ivan", std::move(password), server_->base_url() + suffix, *http_);
  }

  // Members are destroyed in reverse order, so the server goes before the folder it serves.
  // Clients hold a reference to http_ and must not outlive the fixture.
  platform::config::testing::TempDir dir_;
  std::unique_ptr<fakes::R7DocumentServer> server_;
  std::unique_ptr<tools::remote::HTTPClientService> http_ = tools::remote::NewHTTPClientService();
  platform::Context ctx_ = platform::Background();
};

TEST(BuildURL, JoinsCleansAndEscapes) {
  struct Case {
    const char* base;
    const char* fixed;
    std::vector<std::string_view> ids;
    const char* query;
    const char* want;
  } const cases[] = {
      {"http://h:1", "api/2.0/files/", {"@common"}, "", "http://h:1/api/2.0/files/@common"},
      {"http://h/r7", "api/2.0/files/", {"@common"}, "", "http://h/r7/api/2.0/files/@common"},
      {"http://h//r7/", "api/2.0/authentication", {}, "", "http://h/r7/api/2.0/authentication"},
      {"http://h/r7?t=1", "api/2.0/files/", {"5"}, "count=10", "http://h/r7/api/2.0/files/5?t=1&count=10"},
      {"http://h", "api/2.0/files/file/", {"a/../b c", "presigneduri"}, "",
       "http://h/api/2.0/files/file/a%2F..%2Fb%20c/presigneduri"},
      {"http://h", "api/2.0/files/", {".."}, "", "http://h/api/2.0/files/%2E%2E"},
  };
  // An id stays one segment: in "a/../b c" the slashes become %2F and the space %20, so its dots
  // cannot climb the path. An id that is ".." as a whole has its dots encoded too. The base's own
  // "t=1" comes before the call's "count=10".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = BuildURL(c.base, c.fixed, c.ids, c.query);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(BuildURL("not a url", "api", {}).has_value());
}

TEST_F(R7ClientTest, LoginFailuresCarryTheWholeChain) {
  Start();
  // An Error tests true when it holds a failure, so false here means the login succeeded.
  EXPECT_FALSE(Client()->CheckConnection(ctx_));
  EXPECT_EQ(Client("wrong")->CheckConnection(ctx_).Text(),
            "r7_client client CheckConnection getToken failed: r7_client client getToken response "
            "failed: getToken return status code: 401 Unauthorized");
  // The login is accepted on 201 alone, so even a 200 answer counts as a failure.
  server_->SetFaults({.login = {.status = 200}});
  EXPECT_EQ(Client()->CheckConnection(ctx_).Text(),
            "r7_client client CheckConnection getToken failed: r7_client client getToken response "
            "failed: getToken return status code: 200 OK");
  // The login fault is still in force, so ListDir stops before it sends any list request.
  auto list = Client()->ListDir(ctx_, "", {});
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Text(), ::testing::StartsWith("r7_client client ListDir getToken failed: "));
  // The password travels in the login body.
  auto logins = server_->Requests(R7Call::kLogin);
  EXPECT_EQ(logins[0].body, R"({"userName":"ivan","password":"pw"})");
}

TEST_F(R7ClientTest, ListDirSendsTokenAndQuery) {
  Start();
  // The fields go in declaration order: OrderBy, OrderDirection, Offset, Limit. Offset 20 lies
  // beyond the two entries in the folder, hence the empty but successful listing.
  auto listing = Client()->ListDir(ctx_, "", {"title", "ascending", "20", "10"});
  ASSERT_TRUE(listing.has_value()) << listing.error().Text();
  EXPECT_TRUE(listing->Files.empty() && listing->Folders.empty());  // past the end
  // Sorting is sent only when both field and direction are given, so this call ends up with no
  // query at all.
  auto all = Client()->ListDir(ctx_, "", {.OrderBy = "title"});
  ASSERT_TRUE(all.has_value());

  auto lists = server_->Requests(R7Call::kList);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].path, "/api/2.0/files/@common");
  EXPECT_EQ(lists[0].headers.Get("Authorization"), server_->Tokens()[0]);  // no scheme word
  EXPECT_THAT(lists[0].Query("startIndex"), Optional(std::string("20")));
  EXPECT_THAT(lists[0].Query("count"), Optional(std::string("10")));
  EXPECT_THAT(lists[0].Query("sortBy"), Optional(std::string("title")));
  EXPECT_THAT(lists[0].Query("sortOrder"), Optional(std::string("ascending")));
  EXPECT_EQ(lists[1].raw_query, "");
  ASSERT_EQ(all->Folders.size(), 1u);
  EXPECT_EQ(all->Folders[0].Title, "Sub");
  ASSERT_EQ(all->Files.size(), 1u);
  EXPECT_EQ(all->Files[0].FileExst, ".csv");
  // The total covers files and folders together: one of each.
  EXPECT_EQ(all->Total, 2);

  server_->SetFaults({.list = {.status = 404}});
  EXPECT_EQ(Client()->ListDir(ctx_, "", {}).error().Text(),
            "r7_client client ListDir response failed: ListDir return status code: 404 Not Found");
}

TEST_F(R7ClientTest, BasePathAndQueryStayOnEveryCall) {
  Start("/office");
  auto client = Client("pw", "?tenant=7");
  ASSERT_TRUE(client->ListDir(ctx_, "", {.Limit = "5"}).has_value());
  auto id = std::to_string(fakes::R7DocumentServer::IdOf("отчёт.csv"));
  ASSERT_TRUE(client->GetFile(ctx_, id).has_value());
  for (const auto& r : server_->Requests()) {
    SCOPED_TRACE(r.target);
    EXPECT_TRUE(r.path.starts_with("/office/"));
    // The download follows the link exactly as the server returned it, without BuildURL, so the
    // base's query is not expected there.
    if (r.call != R7Call::kDownload) EXPECT_THAT(r.Query("tenant"), Optional(std::string("7")));
  }
  EXPECT_EQ(server_->Requests(R7Call::kList)[0].raw_query, "tenant=7&count=5");
}

TEST_F(R7ClientTest, GetFileDownloadsWithTheTokenOfItsOwnServer) {
  Start();
  auto id = std::to_string(fakes::R7DocumentServer::IdOf("отчёт.csv"));
  auto file = Client()->GetFile(ctx_, id);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ(file->FileName, "отчёт.csv");
  EXPECT_EQ(file->FileLength, static_cast<std::int64_t>(kReport.size()));
  // GetFile has checked only the status and headers; the content is read from the connection here.
  auto body = platform::io::ReadAll(platform::Background(), *file->Reader);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, kReport);
  EXPECT_EQ(server_->Requests(R7Call::kDownload)[0].headers.Get("Authorization"),
            server_->Tokens()[0]);

  server_->SetFaults({.omit_content_length = true});
  file = Client()->GetFile(ctx_, id);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ(file->FileLength, -1);

  // Without the header there is no media type to parse, so GetFile fails although the download
  // answered 200.
  server_->SetFaults({.omit_content_disposition = true});
  EXPECT_EQ(Client()->GetFile(ctx_, id).error().Text(),
            "r7_client client GetFile ParseMediaType failed: mime: no media type");
  server_->SetFaults({.link = {.status = 500}});
  EXPECT_THAT(Client()->GetFile(ctx_, id).error().Text(),
              ::testing::StartsWith("r7_client client GetFile getFileLink failed: r7_client client "
                                    "getFileLink response failed: getFileLink return status code: "
                                    "500 Internal Server Error"));
  // This replaces the link fault set before it; otherwise the call would still fail at the link
  // and never reach the download.
  server_->SetFaults({.download = {.status = 404}});
  EXPECT_EQ(Client()->GetFile(ctx_, id).error().Text(),
            "r7_client client GetFile response failed: GetFile return status code: 404 Not Found");
}

TEST_F(R7ClientTest, CanceledContextFailsTheCallInFlight) {
  Start();
  server_->SetFaults({.list = {.hang = true}});
  // The deadline covers the whole operation, login included. Only the list call hangs, so the
  // error comes from the Get step and not from getToken.
  auto [ctx, cancel] = platform::WithTimeout(ctx_, 200ms);
  auto got = Client()->ListDir(ctx, "", {});
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), ::testing::StartsWith("r7_client client ListDir Get failed: "));
}

// A server whose download link points at another origin ("localhost"
// rather than "127.0.0.1"): the download must not carry the token.
TEST(R7ClientCrossOrigin, LinkToAnotherOriginGetsNoToken) {
  platform::http::Router router;
  // The link handler captures this by reference. It is filled in once the listener has its port
  // and before the serving thread starts, so no request sees it empty.
  std::string port;
  // Guards download_auth, which the handler fills while the server runs and the test thread reads
  // at the end.
  std::mutex mu;
  std::vector<std::string> download_auth;
  router.Handle("POST", "/api/2.0/authentication", {[](platform::http::RequestContext& c) {
                  c.Data(201, "application/json", R"({"response":{"token":"secret-token"}})");
                }});
  router.Handle("GET", "/api/2.0/files/file/:id/presigneduri",
                {[&port](platform::http::RequestContext& c) {
                  c.Data(200, "application/json",
                         R"({"response":"http://localhost:)" + port + R"(/download?sig=1"})");
                }});
  router.Handle("GET", "/download", {[&](platform::http::RequestContext& c) {
                  {
                    std::lock_guard lock(mu);
                    download_auth.emplace_back(c.request.headers.Get("Authorization"));
                  }
                  // GetFile refuses a download without this header, so the handler must set it.
                  c.writer.Header().Set("Content-Disposition", "attachment; filename=a.csv");
                  c.Data(200, "text/csv", "a\n1\n");
                }});
  // Port 0 lets the system pick a free port, which Listen then reports.
  platform::http::Server server(platform::http::ServerOptions{.address = "127.0.0.1:0"},
                                router.AsHandler());
  auto listening = server.Listen();
  ASSERT_TRUE(listening.has_value());
  port = std::to_string(*listening);
  auto [serve_ctx, stop] = platform::WithCancel(platform::Background());
  std::thread serve([&server, serve_ctx] { (void)server.Serve(serve_ctx); });

  auto http = tools::remote::NewHTTPClientService();
  auto file = NewClient("u", "p", "http://127.0.0.1:" + port, *http)
                  ->GetFile(platform::Background(), "1");

  // The server is stopped and its thread joined before the next ASSERT: an early return with the
  // thread still joinable would terminate the process.
  stop();
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5s);
  (void)server.Shutdown(ctx);
  cancel();
  serve.join();

  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ(file->FileName, "a.csv");
  std::lock_guard lock(mu);
  // Matching exactly one entry also proves that the download took place, and did so once.
  EXPECT_THAT(download_auth, ElementsAre(""));
}

}  // namespace
}  // namespace r7_client
