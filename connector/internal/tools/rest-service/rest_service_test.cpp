/*
 * Exercises the shared service's validation directly and its whole request path over a real HTTP
 * server on a loopback port. The fixture's tracing stage puts a span into the request context,
 * then a route binds its record or builds an error, and ResponseError turns a failure into the
 * JSON body that the tests compare. Validation errors and service errors are answered with their
 * own status and a trace id, and anything else with the fixed 500 body in kInternal. Two further
 * tests need no server: they check the field map's paths and the body source's limit.
 */
#include "connector/internal/tools/rest-service/rest_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "connector/internal/tools/tracer/tracer.h"
#include "platform/http/server.h"
#include "platform/http/testing/raw_client.h"
#include "platform/trace/server_span.h"
#include "tools/remote/plugin-client/get_columns.h"
#include "tools/server-errors/service_error.h"

namespace rest_service {
namespace {

using platform::http::RequestContext;
using platform::http::testing::Do;
namespace se = tools::server_errors;

// Path parameters of an archive page, as the export routes bind them.
struct PageUri {
  std::string ArchiveID;
  std::string NewPageName;
  static constexpr auto JsonFields() {
    using platform::json::Field;
    // An empty value breaks both rules, but the answer names "required", as the test with an empty
    // page_name shows.
    return std::make_tuple(Field("id", &PageUri::ArchiveID).Binding("required,gt=0"),
                           Field("page_name", &PageUri::NewPageName).Binding("required,gt=0"));
  }
};

// A record that uses the two custom rules.
struct Credentials {
  std::string user;
  std::string password;
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("user", &Credentials::user).Binding("username-custom"),
                           Field("password", &Credentials::password).Binding("password-custom"));
  }
};

// Each row varies one value, so a refusal has a single cause where the other value is valid. The
// password "p" and the user "ivan" serve as the valid partners: neither rule asks for more than
// one character.
TEST(CustomRules, UsernameAndPasswordCharacterClasses) {
  const Service service;
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } const cases[] = {
      {"ivan.petrov_2", "Pa$$w0rd!#%@", true},
      {"", "p", false},  // one character at least
      {"ivan petrov", "p", false},
      {"иван", "p", false},  // ASCII letters only
      {"ivan", "pass word", false},
      {"ivan", "p.w", false},  // a point is for user names only
      {"ivan", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    EXPECT_EQ(service.Validate(platform::Background(), Credentials{c.user, c.password}).Ok(), c.ok);
  }
}

// Starts a new server and router for each test. The routes capture the fixture, so the serving
// thread must have ended before its members are destroyed.
class RestServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first request: the stage below starts its spans through the
    // process-wide provider and propagator, and the tests expect an incoming trace id to be
    // carried on.
    tracer::InitTracer();
    router_.Use([](RequestContext& c) {
      // A minimal tracing stage: the span goes into the request context.
      platform::trace::MapCarrier carrier;
      for (const auto& [k, v] : c.request.headers.fields()) carrier.Set(k, v);
      auto [ctx, span] = platform::trace::StartServerSpan(c.ctx(), "r7-office", c.request.method,
                                                          c.FullPath(), carrier);
      // The context is replaced before Next so that the handler and ResponseError see the span.
      // The span is ended after Next, when the status is known.
      c.SetContext(ctx);
      c.Next();
      platform::trace::EndServerSpan(*span, c.writer.Status());
    });
    router_.POST("/columns", {[this](RequestContext& c) {
                   tools::plugin_client::GetColumnsRequest req;
                   if (platform::Error err = service_.Bind(c, &req)) return service_.ResponseError(c, err);
                   c.String(200, tools::types::GetFieldValue(req.ConnectFields, "login"));
                 }});
    // With two path parameters a doubled slash yields an empty page_name, which lets a test reach
    // the validation error without a body.
    router_.POST("/archive/:id/:page_name/export", {[this](RequestContext& c) {
                   PageUri uri;
                   if (platform::Error err = service_.BindUri(c, &uri)) return service_.ResponseError(c, err);
                   c.String(200, uri.ArchiveID + "/" + uri.NewPageName);
                 }});
    // The path picks the error: "wrapped" and "bare" hold a ServiceError, and any other word gives
    // an ordinary error that holds none.
    router_.POST("/fail/:kind", {[this](RequestContext& c) {
                   const std::string kind(c.Param("kind"));
                   platform::Error err;
                   if (kind == "wrapped") {
                     err = se::NewServiceError({se::ErrBadGateway, "Bad gateway", "discovery unreachable",
                                                502, platform::Error::New("dial tcp: connection refused"),
                                                std::nullopt});
                     // Two layers of wrapping check that the ServiceError is still found beneath
                     // them and that their texts stay out of the answer.
                     err = platform::Wrap(platform::Wrap(err, "inner Call failed"), "outer Op failed");
                   } else if (kind == "bare") {
                     err = se::NewServiceError({se::ErrBadRequest, "Bad request", "nothing more", 400, {}, std::nullopt});
                   } else {
                     err = platform::Wrap(platform::Error::New("disk full"), "r7_client client Download failed");
                   }
                   service_.ResponseError(c, err);
                 }});
    server_ = std::make_unique<platform::http::Server>(platform::http::ServerOptions{.address = "127.0.0.1:0"},
                                                       router_.AsHandler());
    // Port 0 lets the system choose a free port, so it is known only after Listen. Listening
    // before the thread starts also means that a test can connect at once.
    port_ = server_->Listen().value();
    thread_ = std::thread([this] { (void)server_->Serve(platform::Background()); });
  }
  void TearDown() override {
    // Close has to precede the join, since Serve runs until the server is closed and the join
    // would otherwise wait for ever.
    server_->Close();
    thread_.join();
  }

  Service service_;
  platform::http::Router router_;
  std::unique_ptr<platform::http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// This form differs from the other error bodies: some member names are capitalised and there is no
// trace id, so it can be compared whole.
constexpr std::string_view kInternal =
    R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})";
constexpr std::string_view kTraceparent =
    "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01\r\n";
constexpr std::string_view kTraceId = "0af7651916cd43dd8448eb211c80319c";

// One body covers three rules: the upper-case member name matches, the unknown "extra" is ignored,
// and the text after the first value does no harm.
TEST_F(RestServiceTest, BindsBodiesAnyCase) {
  auto r = Do(port_, "POST", "/columns", "",
              R"({"CONNECT_FIELDS":[{"name":"login","value":"ivan"}],"extra":1} trailing)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ivan");
}

TEST_F(RestServiceTest, UndecodableBodiesGetTheInternalErrorForm) {
  // The three bodies fail in different ways: nothing to decode, an array cut short, and a string
  // where the record has a list.
  for (std::string body : {"", "{\"connect_fields\": [", R"({"connect_fields":"text"})"}) {
    SCOPED_TRACE(body);
    auto r = Do(port_, "POST", "/columns", "", body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(r.body, kInternal);
  }
}

TEST_F(RestServiceTest, ValidationErrorBodyCarriesFieldMapAndTraceId) {
  // Between "/archive/7/" and "/export" the second parameter is empty, while id is "7", so the
  // field map has one entry. The traceparent header fixes the trace id expected at the end of the
  // body.
  auto r = Do(port_, "POST", "/archive/7//export", std::string(kTraceparent));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, std::string(R"({"code":"validation error","httpCode":400,"title":"Validation request error",)"
                                R"("message":"validation error","errors":{"page_name":{"key":"required","condition":""}},)"
                                R"("traceID":")") + std::string(kTraceId) + "\"}");
  auto ok = Do(port_, "POST", "/archive/7/p1/export");
  EXPECT_EQ(ok.body, "7/p1");
}

TEST_F(RestServiceTest, ServiceErrorBodies) {
  auto wrapped = Do(port_, "POST", "/fail/wrapped", std::string(kTraceparent));
  EXPECT_EQ(wrapped.status, 502);
  EXPECT_EQ(wrapped.body, std::string(R"({"code":"bad gateway","httpCode":502,"title":"Bad gateway",)"
                                      R"("message":"discovery unreachable","error":"dial tcp: connection refused",)"
                                      R"("traceID":")") + std::string(kTraceId) + "\"}");
  auto bare = Do(port_, "POST", "/fail/bare");
  EXPECT_EQ(bare.status, 400);
  // Without a traceparent header the trace id is new for each run, so the comparison stops where
  // its value begins. The prefix also shows that no "error" member is written when the
  // ServiceError has no source error.
  EXPECT_TRUE(bare.body.starts_with(R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"nothing more","traceID":")"))
      << bare.body;
  auto plain = Do(port_, "POST", "/fail/plain");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, kInternal);
}

// A body declared larger than the cap gets today's refusal at once: the
// server does not wait for (or read) the 100 MB the client announced.
TEST_F(RestServiceTest, DeclaredOversizedBodyIsRefusedBeforeItIsRead) {
  // The announced 104857600 bytes exceed the cap of 64 << 20, which is 67108864. The client sends
  // just the start of the JSON and then waits, so a server that wanted the rest would run into the
  // five-second limit.
  platform::http::testing::RawClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("POST /columns HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 104857600\r\n\r\n{\"connect_fields\":["));
  auto r = client.ReadResponse(std::chrono::seconds(5));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternal);
}

TEST(FieldMap, PathsDropTheRecordAndFlattenIndexes) {
  // The record name before the first point is dropped and "[0]" becomes ".0". The limit field
  // fails twice, and the later entry, "required", replaces "gt".
  platform::json::FieldErrors errors{{{"GetColumnsRequest.connect_fields[0].value", "value", "required", ""},
                                      {"GetColumnsRequest.limit", "limit", "gt", "0"},
                                      {"GetColumnsRequest.limit", "limit", "required", ""}}};
  auto text = platform::json::Marshal(FieldMap(errors));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"connect_fields.0.value":{"key":"required","condition":""},"limit":{"key":"required","condition":""}})");
}

// The body reaches the JSON reader piece by piece, and no further than the
// limit allows.
TEST(RequestBodySource, ReadsUpToTheLimit) {
  class Bytes final : public platform::http::BodySource {
   public:
    explicit Bytes(std::string s) : s_(std::move(s)) {}
    platform::Result<std::size_t> ReadBody(const platform::Context&, char* buf, std::size_t n) override {
      // Gives at most n bytes and removes them from the string; once it is empty the result is 0,
      // which the reading loop takes as the end.
      n = std::min(n, s_.size());
      s_.copy(buf, n);
      s_.erase(0, n);
      return n;
    }

   private:
    std::string s_;
  };
  struct Case {
    std::string body;
    std::int64_t declared;  // Content-Length, -1 when unknown
    bool ok;
  };
  const Case cases[] = {
      {"12345", -1, true},
      {"12345", 5, true},
      {"123456", -1, false},
      // Refused on its declared length: not one byte is read.
      {"", 6, false},
  };
  for (const auto& [body, declared, ok] : cases) {
    SCOPED_TRACE(body + " / " + std::to_string(declared));
    Bytes bytes(body);
    platform::http::Request req;
    req.body = &bytes;
    req.content_length = declared;
    RequestBodySource source(req, 5);
    std::string got;
    // A two-byte buffer forces several reads, so the limit is checked across calls: "12345"
    // arrives as 2, 2 and 1 bytes and then 0, which uses up the limit of 5 exactly and still
    // succeeds.
    char buf[2];
    platform::Error err;
    while (true) {
      auto n = source.Read(platform::Background(), buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    if (ok) {
      EXPECT_FALSE(err);
      EXPECT_EQ(got, body);
    } else {
      EXPECT_EQ(err.Text(), "http: request body too large");
    }
  }
}

}  // namespace
}  // namespace rest_service
