/*
 * Runs the browser handler behind a real HTTP server on a loopback port and checks the status,
 * headers and body a client receives. The fixture builds the router, the server and a serving
 * thread anew for each test, and Get sends one request to the port the server was given. The tests
 * cover the API description, the page and the files it links to, redirects, and names that must
 * not be found.
 */
#include "connector/docs/swagger_handler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "platform/http/server.h"
#include "platform/http/testing/raw_client.h"
#include "platform/json/value.h"

namespace docs {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::Do;
using platform::json::Kind;
using platform::json::Value;

// The browser mounted as the service mounts it, plus one instance whose
// description is not registered, on a loopback server.
class SwaggerHandlerTest : public ::testing::Test {
 protected:
  // Order matters: the routes are registered before the server gets its handler, and Listen comes
  // before the thread so that the port is known when the first request is sent. Port 0 lets the
  // system choose a free one. If Listen fails, the assertion returns before a thread exists.
  void SetUp() override {
    router_.GET("/swagger/*any", {SwaggerHandler()});
    router_.GET("/unregistered/*any", {SwaggerHandler({.instance_name = "other"})});
    server_ = std::make_unique<platform::http::Server>(
        platform::http::ServerOptions{.address = "127.0.0.1:0"}, router_.AsHandler());
    auto port = server_->Listen();
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    port_ = *port;
    serve_ = std::thread([this] { (void)server_->Serve(platform::Background()); });
  }

  // Shutdown makes Serve return, and only then can the join finish; destroying a thread that is
  // still joinable would terminate the process. TearDown also runs after a failed SetUp, where no
  // thread was started, hence the joinable check.
  void TearDown() override {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5s);
    (void)server_->Shutdown(ctx);
    cancel();
    if (serve_.joinable()) serve_.join();
  }

  platform::http::testing::RawResponse Get(std::string_view target) {
    return Do(port_, "GET", target);
  }

  // Declared first and so destroyed last, after the server that was built from its handler.
  platform::http::Router router_;
  std::unique_ptr<platform::http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread serve_;
};

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, which
// the caller has to check for.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every "$ref" below v, collected into refs.
void CollectRefs(const Value& v, std::set<std::string>* refs) {
  // Scalars end the recursion. A "$ref" whose value is not a string is not collected but still
  // descended into, and the set drops repeated references.
  if (v.kind() == Kind::kArray) {
    for (const Value& e : v.as_array()) CollectRefs(e, refs);
  } else if (v.kind() == Kind::kObject) {
    for (const auto& [name, member] : v.as_object()) {
      if (name == "$ref" && member.kind() == Kind::kString) refs->insert(member.as_string());
      CollectRefs(member, refs);
    }
  }
}

TEST_F(SwaggerHandlerTest, DescriptionIsSwagger2WithEveryRoute) {
  auto r = Get("/swagger/doc.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  auto parsed = platform::json::Parse(r.body);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  const Value& doc = *parsed;

  // Find gives nullptr for a missing key, so presence is asserted before the result is
  // dereferenced.
  ASSERT_NE(doc.Find("swagger"), nullptr);
  EXPECT_EQ(doc.Find("swagger")->as_string(), "2.0");
  const Value* info = doc.Find("info");
  ASSERT_NE(info, nullptr);
  for (const char* key : {"title", "version", "description"}) {
    ASSERT_NE(info->Find(key), nullptr) << key;
    EXPECT_EQ(info->Find(key)->as_string(), "") << key;
  }
  EXPECT_EQ(doc.Find("host")->as_string(), "");
  EXPECT_EQ(doc.Find("basePath")->as_string(), "");
  EXPECT_TRUE(doc.Find("schemes")->as_array().empty());

  // The plugin protocol and service routes; path parameters in Swagger's
  // {name} form.
  struct Route {
    const char* path;
    const char* method;
    const char* tag;
  };
  constexpr Route kRoutes[] = {
      {"/api/health-check", "get", "Internal"},
      {"/api/v1/metrics", "get", "metrics"},
      {"/api/v1/info", "get", "Module"},
      {"/api/v1/get-columns", "post", "Module"},
      {"/api/v1/load-data", "post", "Module"},
      {"/api/v1/dataset-list", "post", "Module"},
      {"/api/v1/dataset-table", "post", "Module"},
      {"/api/v1/get-rows", "post", "Module"},
      {"/api/v1/get-dsn", "post", "Module"},
      {"/api/v1/aggregate", "post", "Module"},
      {"/api/v1/count-aggregate", "post", "Module"},
      {"/api/v1/table-list", "post", "Module"},
      {"/api/v1/aggregate-func-implemented", "get", "Module"},
      {"/api/v1/export", "post", "Module"},
      {"/api/v1/archive", "post", "Module"},
      {"/api/v1/archive/{id}/{page_name}/export", "post", "Module"},
      {"/api/v1/archive/{id}/download", "post", "Module"},
      {"/api/module/v1/check-connection", "post", "Module"},
  };
  const Value* paths = doc.Find("paths");
  ASSERT_NE(paths, nullptr);
  // The count and the lookups together make the match exact: an extra path fails here, a missing
  // one fails in the loop. The size check inside the loop does the same for methods, one per path.
  EXPECT_EQ(paths->as_object().size(), std::size(kRoutes));
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.path);
    const Value* path = paths->Find(route.path);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->as_object().size(), 1u);
    const Value* op = path->Find(route.method);
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(op->Find("tags")->as_array().size(), 1u);
    EXPECT_EQ(op->Find("tags")->as_array()[0].as_string(), route.tag);
    EXPECT_FALSE(op->Find("summary")->as_string().empty());
    EXPECT_NE(op->Find("responses")->Find("200"), nullptr);
  }

  // Every schema reference names a definition.
  std::set<std::string> refs;
  CollectRefs(doc, &refs);
  const Value* definitions = doc.Find("definitions");
  ASSERT_NE(definitions, nullptr);
  // Guards the loop below, which would pass without checking anything if the walk had found no
  // references.
  EXPECT_GT(refs.size(), 30u);
  for (const std::string& ref : refs) {
    ASSERT_TRUE(ref.starts_with("#/definitions/")) << ref;
    // Cutting the prefix turns "#/definitions/X" into "X", which must be a direct member of
    // definitions.
    EXPECT_NE(definitions->Find(ref.substr(std::string_view("#/definitions/").size())), nullptr)
        << ref;
  }
}

TEST_F(SwaggerHandlerTest, DescriptionNotRegisteredIs500) {
  // This route's handler was built with the instance name "other", for which ReadDoc returns
  // nullopt.
  auto r = Get("/unregistered/doc.json");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // The browser's own files do not depend on the description.
  EXPECT_EQ(Get("/unregistered/index.html").status, 200);
}

TEST_F(SwaggerHandlerTest, PageLoadsOnlyFilesServedBesideIt) {
  auto page = Get("/swagger/index.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");

  // Every script, style sheet and icon the page names is served from the
  // same directory; nothing comes from another host.
  const std::regex kLink(R"re((?:src|href)="([^"]*)")re");
  std::vector<std::string> links;
  // Group 1 of each match is the text between the quotes, without the attribute name.
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), kLink), end; it != end; ++it) {
    links.push_back((*it)[1].str());
  }
  // A fixed count, so that a page in which the pattern matches nothing cannot pass the loop below.
  EXPECT_EQ(links.size(), 5u);
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    // The relative form keeps the page working under any prefix. Dropping the two characters turns
    // "./x.js" into "/swagger/x.js" for the request.
    ASSERT_TRUE(link.starts_with("./"));
    EXPECT_EQ(Get("/swagger/" + link.substr(2)).status, 200);
  }

  auto init = Get("/swagger/swagger-initializer.js");
  ASSERT_EQ(init.status, 200);
  // The relative address makes the page load the description beside it, and a null validatorUrl
  // keeps swagger-ui from calling an outside validator.
  EXPECT_NE(init.body.find(R"(url: "doc.json")"), std::string::npos);
  EXPECT_NE(init.body.find("validatorUrl: null"), std::string::npos);
}

TEST_F(SwaggerHandlerTest, StaticFilesByteExactWithContentTypes) {
  struct Case {
    const char* name;
    const char* content_type;
  };
  constexpr Case kCases[] = {
      {"swagger-ui-bundle.js", "application/javascript"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"favicon-32x32.png", "image/png"},
      {"favicon-16x16.png", "image/png"},
      {"LICENSE", "text/plain; charset=utf-8"},
      {"NOTICE", "text/plain; charset=utf-8"},
      {"swagger-ui-bundle.js.LICENSE.txt", "text/plain; charset=utf-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The expected bytes come from the swagger-ui directory on disk, whose path is a macro set at
    // build time, so this test needs that directory when it runs.
    const std::string want = ReadFile(std::string(R7_SWAGGER_UI_DIST) + "/" + c.name);
    ASSERT_FALSE(want.empty());
    auto r = Get(std::string("/swagger/") + c.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], c.content_type);
    // The sizes are compared first to give a readable failure. The contents use EXPECT_TRUE,
    // because EXPECT_EQ would print both files on a mismatch.
    EXPECT_EQ(r.body.size(), want.size());
    EXPECT_TRUE(r.body == want);
  }
}

TEST_F(SwaggerHandlerTest, DirectoryRedirectsToPage) {
  auto r = Get("/swagger/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "/swagger/index.html");
  // Without the final "/" the router first adds it.
  r = Get("/swagger");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "/swagger/");
}

TEST_F(SwaggerHandlerTest, NamesOfNothingAre404) {
  // Near misses and attempts to leave the directory. The handler drops one slash only, so
  // "/swagger//index.html" leaves "/index.html" and "/swagger/index.html/" leaves "index.html/",
  // and neither equals an embedded name. The upper-case entry shows that letter case counts.
  constexpr const char* kTargets[] = {
      "/swagger/unknown.js",
      "/swagger/swagger-ui-bundle.js.map",  // shipped by the package, not compiled in
      "/swagger/INDEX.HTML",
      "/swagger/index.html/",
      "/swagger//index.html",
      "/swagger/./index.html",
      "/swagger/../x",
      "/swagger/../docs/doc.json",
      "/swagger/%2e%2e",
      "/swagger/%2e%2e/%2e%2e/etc/passwd",
      "/swagger/..%2fdoc.json",
      "/swagger/%2fetc%2fpasswd",
      "/swagger/index.html%00.png",
  };
  for (const char* target : kTargets) {
    SCOPED_TRACE(target);
    auto r = Get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
}

}  // namespace
}  // namespace docs
