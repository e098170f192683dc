// End-to-end tests of the built r7-office binary.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/config/testing/temp_dir.h"
#include "platform/http/testing/raw_client.h"
#include "platform/xlsx/testing/zip_builder.h"
#include "tests/e2e/service_process.h"
#include "tests/fakes/r7_document_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::Do;
using platform::http::testing::RawClient;

// The descriptor, byte for byte.
constexpr std::string_view kDescriptor =
    R"({"plugin_name":"r7-office","datasource_types":[{"name":"r7","logo_link":"/static/connectors/r7.svg","title":"","translation":[{"region":"ru","value":"Р7-офис"},{"region":"en","value":"R7-office"}]}],"version":"2.5.1","type":["source"],"source_type":"","cache_type":"","status":false,"connect_fields":[)"
    R"({"labels":[{"region":"ru","value":"Адрес сервера"},{"region":"en","value":"Server address"}],"placeholder":null,"help":null,"string_format_parameters":null,"type":"string","name":"address","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":false},)"
    R"({"labels":[{"region":"ru","value":"Логин"},{"region":"en","value":"Login"}],"placeholder":null,"help":null,"string_format_parameters":null,"type":"string","name":"login","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":false},)"
    R"({"labels":[{"region":"ru","value":"Пароль"},{"region":"en","value":"Password"}],"placeholder":null,"help":null,"string_format_parameters":null,"type":"password","name":"password","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":true}],)"
    R"("additional_connect_fields":null,"query_view":3,"query_fields":null})";

// A running service on a port of its own.
class Service : public ::testing::Test {
 protected:
  // Starts the service and returns once it accepts connections. extra_http is pasted straight
  // after the port number inside the "http" object, so it must begin with a comma, as in `,
  // "max_header_size": 2`.
  void Launch(const std::string& extra_http = "") {
    port_ = FreePort();
    auto cfg = proc_.WriteConfig(fmt::format(
        R"({{"http": {{"host": "127.0.0.1", "port": {}{}}}, "log": {{"path": "log/r7-office.log"}}}})",
        port_, extra_http));
    proc_.Start({"--config", cfg.string(), "run"});
    ASSERT_TRUE(proc_.WaitListening(port_)) << proc_.Stdout() << proc_.Stderr();
  }

  // GoogleTest builds a new fixture for each test, so the process, its directory and its port are
  // not shared between tests, and the destructor stops a service that a test leaves running.
  ServiceProcess proc_;
  std::uint16_t port_ = 0;
};

// The body is compared as a whole string, so a change in key order, spacing or a null turned into
// an empty value fails here even when the JSON means the same.
TEST_F(Service, InfoDescriptorBytes) {
  Launch();
  auto r = Do(port_, "GET", "/api/v1/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r.body, kDescriptor);
}

TEST_F(Service, RoutingAnswers) {
  Launch();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // A null body is not compared; the redirect case checks the Location header instead, which must
  // lose the trailing slash. The check-connection case is a 404 because the working route lies
  // under /api/module/v1.
  const Case cases[] = {
      {"POST", "/api/v1/info", 404, "404 page not found"},
      {"GET", "/api/v1/info/", 301, nullptr},
      {"POST", "/api/v1/check-connection", 404, "404 page not found"},
      {"GET", "/no/such/path", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = Do(port_, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 301) {
      EXPECT_EQ(r.headers["location"], "/api/v1/info");
    }
  }
}

TEST_F(Service, CapabilitiesTheConnectorLacksAnswer501UnreadBody) {
  Launch();
  const char* routes[] = {"/api/v1/dataset-table", "/api/v1/get-rows", "/api/v1/get-dsn",
                          "/api/v1/aggregate", "/api/v1/count-aggregate", "/api/v1/table-list",
                          "/api/v1/export", "/api/v1/archive", "/api/v1/archive/1/p/export",
                          "/api/v1/archive/1/download"};
  for (const char* route : routes) {
    // An empty body, broken JSON and valid JSON must all give the same 501. A handler that decoded
    // the body first would be likely to answer the broken one differently.
    for (const char* body : {"", "{not json", R"({"connect_fields":[]})"}) {
      SCOPED_TRACE(std::string(route) + " " + body);
      auto r = Do(port_, "POST", route, "", body);
      EXPECT_EQ(r.status, 501);
      EXPECT_EQ(r.body, "");
    }
  }
  auto funcs = Do(port_, "GET", "/api/v1/aggregate-func-implemented");
  EXPECT_EQ(funcs.status, 501);
  EXPECT_EQ(funcs.body, "");
}

TEST_F(Service, HealthCheckAndFirstMetricsSample) {
  Launch();
  auto health = Do(port_, "GET", "/api/health-check");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"version":"2.5.1","success":1})");
  // This has to be the first metrics request the process gets, since cpu is expected to be 0 in
  // the first sample. Only the start of the body is compared because the memory figure varies.
  auto metrics = Do(port_, "GET", "/api/v1/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_TRUE(metrics.body.starts_with(R"({"cpu":0,"memory":)")) << metrics.body;
}

// The trace id of the first log line whose message contains `needle`.
std::string TraceIdOfLine(const std::string& log, const std::string& needle) {
  std::size_t pos = log.find(needle);
  if (pos == std::string::npos) return "";
  // The id is looked for after the needle and must stand on the same line; one found beyond the
  // line's end belongs to another entry and gives "". The 8 skips "traceId=" and the 32 is the
  // length of a trace id in hex digits.
  std::size_t t = log.find("traceId=", pos);
  std::size_t eol = log.find('\n', pos);
  if (t == std::string::npos || t > eol) return "";
  return log.substr(t + 8, 32);
}

// Starts the service twice and sends the same four requests to each run. Those without a usable
// traceparent must carry the id logged at startup, the one with a valid header must keep its own,
// and the startup id must differ between the runs.
TEST(ServiceTracing, RequestsShareTheRunTraceUnlessTheyBringTheirOwn) {
  std::string first_run;
  for (int run = 0; run < 2; ++run) {
    ServiceProcess proc;
    const std::uint16_t port = FreePort();
    auto cfg = proc.WriteConfig(fmt::format(R"({{"http": {{"port": {}}}, "log": {{"path": "r7.log"}}}})", port));
    proc.Start({"--config", cfg.string(), "run"});
    ASSERT_TRUE(proc.WaitListening(port));
    // Undecodable bodies: each answer is logged with the request's trace id.
    Do(port, "POST", "/api/module/v1/check-connection", "X-Req: a\r\n", "");
    Do(port, "POST", "/api/module/v1/check-connection", "X-Req: b\r\n", "");
    Do(port, "POST", "/api/module/v1/check-connection",
       "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01\r\n", "{");
    Do(port, "POST", "/api/module/v1/check-connection",
       "traceparent: 00-00000000000000000000000000000000-b7ad6b7169203331-01\r\n", "[");
    // The log is read only after the process has ended, so the entries of all four requests are in
    // the file by then.
    proc.Signal(SIGTERM);
    ASSERT_EQ(proc.Wait(), 0);
    const std::string out = proc.Stdout();
    const std::string run_trace = TraceIdOfLine(out, "HTTP server listening on");
    ASSERT_EQ(run_trace.size(), 32u) << out;
    EXPECT_NE(run_trace, std::string(32, '0'));
    std::vector<std::string> ids;
    std::size_t pos = 0;
    // Collects one id per error entry, in the order the requests were sent. Cutting the text at
    // pos makes the current entry the first match for TraceIdOfLine, and moving pos on by one lets
    // the next search pass it.
    while ((pos = out.find("rest-service ResponseError:", pos)) != std::string::npos) {
      ids.push_back(TraceIdOfLine(out.substr(pos), "rest-service ResponseError:"));
      ++pos;
    }
    ASSERT_EQ(ids.size(), 4u) << out;
    EXPECT_EQ(ids[0], run_trace);
    EXPECT_EQ(ids[1], run_trace);
    EXPECT_EQ(ids[2], "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(ids[3], run_trace);  // an invalid traceparent is ignored
    if (run == 0) {
      first_run = run_trace;
    } else {
      // A different id on the second run shows that it is made anew for each process and is not a
      // constant.
      EXPECT_NE(run_trace, first_run);
    }
  }
}

// The setting counts in MiB: 2 gives 2 << 20 = 2097152 bytes. A fill of 2096152 bytes leaves 1000
// for the request line and the other headers and passes; one of 2102152 is over the limit by
// itself.
TEST_F(Service, HeaderBlockOverLimitGets431) {
  Launch(R"(, "max_header_size": 2)");
  const std::size_t limit = std::size_t(2) << 20;
  auto ok = Do(port_, "GET", "/api/v1/info", "X-Fill: " + std::string(limit - 1000, 'a') + "\r\n");
  EXPECT_EQ(ok.status, 200);
  auto r = Do(port_, "GET", "/api/v1/info", "X-Fill: " + std::string(limit + 5000, 'a') + "\r\n");
  EXPECT_EQ(r.status, 431);
}

TEST_F(Service, TerminationSignalsShutDownInOrder) {
  // Each signal gets a process of its own, as the first one ends it; the fixture's proc_ is never
  // started here.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ServiceProcess proc;
    const std::uint16_t port = FreePort();
    auto cfg = proc.WriteConfig(fmt::format(R"({{"http": {{"port": {}}}, "log": {{"path": "log/r7.log"}}}})", port));
    // The joined form --config=path is used here, while other tests pass the option and its path
    // as two arguments, so both spellings are covered.
    proc.Start({"--config=" + cfg.string(), "run"});
    ASSERT_TRUE(proc.WaitListening(port));
    RawClient idle("127.0.0.1", port);  // an idle keep-alive connection must not hold shutdown
    proc.Signal(sig);
    proc.Signal(sig);  // a second signal changes nothing
    // Status 0 shows the signal was handled. A process killed by it would give 128 plus the
    // number, 143 for SIGTERM or 130 for SIGINT, and one held up by the idle connection would give
    // nullopt.
    EXPECT_EQ(proc.Wait(), 0);
    const std::string out = proc.Stdout();
    EXPECT_NE(out.find("Running with "), std::string::npos);
    EXPECT_NE(out.find("HttpServer Start ListenAndServe failed: http: Server closed"), std::string::npos);
    EXPECT_NE(out.find(R"(registered hook finished termination in )"), std::string::npos) << out;
    // In a raw string the backslashes are literal: the log escapes the quotes inside a message,
    // and the search text has to contain them.
    EXPECT_NE(out.find(R"(for component: \"httpServer\" (order: 2))"), std::string::npos) << out;
  }
}

// A listen failure (port taken, port out of range) is one error line and an
// orderly exit with status 0.
TEST(ServiceStart, ListenFailureLogsOneErrorAndExitsZero) {
  // The first service keeps the port occupied while the others try to start. Its directory also
  // holds their configuration, under another name so that its own file is not overwritten.
  ServiceProcess holder;
  const std::uint16_t port = FreePort();
  auto cfg = holder.WriteConfig(fmt::format(R"({{"http": {{"port": {}}}, "log": {{"path": "log/r7.log"}}}})", port));
  holder.Start({"--config", cfg.string(), "run"});
  ASSERT_TRUE(holder.WaitListening(port));

  const struct {
    const char* name;
    // The port is text because it is pasted into the JSON as it stands, which lets a case use
    // 70000, above the largest TCP port, 65535.
    std::string port;
    std::string cause;
  } cases[] = {
      {"in use", std::to_string(port),
       "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"},
      {"out of range", "70000", "listen tcp 127.0.0.1:70000: address 70000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto second_cfg = holder.WriteConfig(
        fmt::format(R"({{"http": {{"port": {}}}, "log": {{"path": "log/r7.log"}}}})", c.port), "second.json");
    // RunToEnd gives -1 when the process does not end in time, so expecting 0 also rules out a
    // service that keeps running without its listener.
    auto second = RunToEnd({"--config", second_cfg.string(), "run"});
    EXPECT_EQ(second.status, 0);
    // One error line from the HTTP task; the others may only be the
    // registration's, which finds no discovery service in this test.
    std::size_t errors = 0;
    std::istringstream lines(second.out);
    for (std::string line; std::getline(lines, line);) {
      // Lines of other levels are passed over. An error line either counts as the listen failure
      // or has to mention discovery, so an unexpected error fails the test.
      if (line.find("logLevel=error") == std::string::npos) continue;
      if (line.find("HttpServer Start ListenAndServe failed") != std::string::npos) {
        ++errors;
      } else {
        EXPECT_NE(line.find("discovery"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(errors, 1u) << second.out;
    // The closing quote is part of the search text, so the cause must be the end of the message,
    // with nothing added after it.
    EXPECT_NE(second.out.find("message=\"HttpServer Start ListenAndServe failed: " + c.cause + "\""),
              std::string::npos)
        << second.out;
  }
  // The first service must still be running and stop normally, undisturbed by the failed attempts
  // on its port.
  holder.Signal(SIGTERM);
  EXPECT_EQ(holder.Wait(), 0);
}

TEST(CommandLine, VersionHelpAndErrors) {
  auto version = RunToEnd({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("Version: 2.5.1\n"), std::string::npos);

  auto help = RunToEnd({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("run"), std::string::npos);
  EXPECT_NE(help.out.find("Config path"), std::string::npos);

  // No command, an unknown command and an unknown option are each a usage error: status 1 and a
  // message on standard error that starts with the program's name.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"start"}, {"--bogus", "run"}}) {
    auto r = RunToEnd(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("r7-office: error: ")) << r.err;
  }
}

// A configuration path that names a FIFO is refused unread (opening it
// would wait for a writer forever); the defaults apply. An empty --format
// renders JSON.
TEST(CommandLine, EchoWithAFifoConfigAndAnEmptyFormat) {
  platform::config::testing::TempDir dir;
  const std::string fifo = dir.path() + "/config.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // If the FIFO were opened for reading, the process would block and RunToEnd would give -1 after
  // its timeout. Refusing the file is not fatal: the reason goes to standard error and the status
  // stays 0.
  auto r = RunToEnd({"--config=" + fifo, "echo", "--format="});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("tools ConfigEmbedding Init MergeInConfig failed: read " + fifo +
                       ": not a regular file"),
            std::string::npos)
      << r.err;
  // The line break before the brace lets other output come first while the JSON still starts on
  // its own line. The text also fixes the four-space indent and DiscoveryID as the first key.
  EXPECT_NE(r.out.find("\n{\n    \"DiscoveryID\": 0,"), std::string::npos) << r.out;
}

// The connector against a document server: a good login answers 200 with
// no body, a wrong password 500; each outbound call is logged without its
// body or the password, and carries the request's trace.
TEST_F(Service, CheckConnectionAgainstTheDocumentServer) {
  platform::config::testing::TempDir root;
  root.Write("a.csv", "x\n1\n");
  fakes::R7DocumentServer r7({.root = root.path(), .login = "ivan", .password = "pw-secret"});
  ASSERT_TRUE(r7.Start().has_value());
  Launch();
  // The address ends in a slash on purpose. The URL expected in the log below has a single slash
  // before "api", so the connector must not double it.
  auto body = [&](std::string_view password) {
    return fmt::format(
        R"({{"connect_fields":[{{"name":"address","value":"{}/"}},{{"name":"login","value":"ivan"}},{{"name":"password","value":"{}"}}]}})",
        r7.base_url(), password);
  };
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  auto ok = Do(port_, "POST", "/api/module/v1/check-connection",
               "Content-Type: application/json\r\ntraceparent: 00-" + trace + "-00f067aa0ba902b7-01\r\n",
               body("pw-secret"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.headers["content-length"], "0");
  auto wrong = Do(port_, "POST", "/api/module/v1/check-connection",
                  "Content-Type: application/json\r\n", body("nope"));
  EXPECT_EQ(wrong.status, 500);

  // One login per check is expected, two in all. A traceparent reads "00-", 32 digits of trace id,
  // then the rest, so substr(3, 32) takes the id that has to match the incoming request's.
  auto logins = r7.Requests(fakes::R7Call::kLogin);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].headers.Get("traceparent").substr(3, 32), trace);
  const std::string out = proc_.Stdout();
  EXPECT_NE(out.find("client request | Duration="), std::string::npos) << out;
  EXPECT_NE(out.find("Status=201 Created | Method=POST | URL=" + r7.base_url() +
                     "/api/2.0/authentication"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Status=401 Unauthorized | Method=POST"), std::string::npos) << out;
  // This looks for the accepted password in the whole output, so it covers every entry logged so
  // far and not just those of the outbound calls.
  EXPECT_EQ(out.find("pw-secret"), std::string::npos);
}

// An empty listing is an empty list, not null, and the total is the server's.
TEST_F(Service, DatasetListAnswersRowsAsAList) {
  platform::config::testing::TempDir root;
  root.Write("a.csv", "x\n1\n");
  fakes::R7DocumentServer r7({.root = root.path(), .login = "ivan", .password = "pw"});
  ASSERT_TRUE(r7.Start().has_value());
  Launch();
  // This route takes connectFields and queryFields in camel case, whereas get-columns and
  // load-data take connect_fields and query_fields.
  auto list = [&](std::string_view search) {
    return Do(port_, "POST", "/api/v1/dataset-list", "Content-Type: application/json\r\n",
              fmt::format(
                  R"({{"connectFields":[{{"name":"address","value":"{}"}},{{"name":"login","value":"ivan"}},{{"name":"password","value":"pw"}}],"queryFields":[{{"name":"search","value":"{}"}}]}})",
                  r7.base_url(), search));
  };
  // The search matches no file, yet the total stays 1 for the one file in the root: it does not
  // count the rows returned.
  auto none = list("nothing");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"rows":[],"total":1})");
  // The upper-case search finds a.csv, so letter case does not matter, and the row keeps the name
  // as stored.
  auto one = list("A.CSV");
  EXPECT_EQ(one.body, fmt::format(R"({{"rows":[{{"id":"{}","name":"a.csv","next":null}}],"total":1}})",
                                  fakes::R7DocumentServer::IdOf("a.csv")));
}

// A document server where nothing listens: each operation answers at once
// with the internal-error body (the cause never goes to the client), the
// log line names the refused connection, and the service goes on serving.
TEST_F(Service, UnreachableDocumentServerAnswers500AndLogsTheCause) {
  Launch();
  const std::string connect =
      R"([{"name":"address","value":"http://127.0.0.1:1"},{"name":"login","value":"u"},{"name":"password","value":"p"}])";
  const std::string internal =
      R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})";
  // The logged text stops just before the transport's own message. It pins the chain of wrapped
  // calls, which differs per operation, while the client sees the same body in all three cases.
  const struct {
    const char* path;
    std::string body;
    const char* logged;
  } cases[] = {
      {"/api/v1/dataset-list", R"({"connectFields":)" + connect + "}",
       "rest-service ResponseError: plugin_use_case useCase DatasetList ListDir failed: r7_client client "
       "ListDir getToken failed: r7_client client getToken Post failed: "},
      {"/api/v1/get-columns", R"({"connect_fields":)" + connect + R"(,"query_fields":[{"name":"id","value":"7"}]})",
       "rest-service ResponseError: plugin_use_case useCase GetColumns GetFile failed: "},
      {"/api/module/v1/check-connection", R"({"connect_fields":)" + connect + "}",
       "rest-service ResponseError: plugin_use_case useCase CheckConnection CheckConnection failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Do(port_, "POST", c.path, "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, internal);
    const std::string out = proc_.Stdout();
    const auto at = out.find(c.logged);
    ASSERT_NE(at, std::string::npos) << out;
    // The output holds the entries of earlier cases too, so it is cut to this one line; otherwise
    // the connection error of another request could satisfy the check.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("Couldn't connect to server"), std::string::npos) << line;
  }
  // load-data reports failure differently: the status is 200, and the error text inside the body
  // names the failed request and the cause.
  auto load = Do(port_, "POST", "/api/v1/load-data", "Content-Type: application/json\r\n",
                 R"({"connect_fields":)" + connect + R"(,"query_fields":[{"name":"id","value":"7"}],"columns":null,"limit":10})");
  EXPECT_EQ(load.status, 200);
  EXPECT_NE(load.body.find(R"("complete":false,"error":"Post \"http://127.0.0.1:1/api/2.0/authentication\": )"
                           R"(Failed to connect to 127.0.0.1 port 1)"),
            std::string::npos)
      << load.body;
  // A last request to the same process shows that it survived the four failures.
  EXPECT_EQ(Do(port_, "GET", "/api/health-check").status, 200);
}

// A workbook downloaded from the document server is read as XLSX by its
// name's extension: its header names the columns, a date format types one.
TEST_F(Service, GetColumnsOfAWorkbook) {
  platform::config::testing::TempDir root;
  // The number cell has s="1", which picks the second entry of {0, 14}; 14 is a built-in date
  // format in XLSX. So 45306 makes its column a time, where the plain number alone would not.
  root.Write("book.xlsx", platform::xlsx::testing::BuildMinimal(
                              {.sheet_data = R"(<row r="1"><c t="inlineStr"><is><t>name</t></is></c>)"
                                             R"(<c t="inlineStr"><is><t>when</t></is></c></row>)"
                                             R"(<row r="2"><c t="inlineStr"><is><t>x</t></is></c>)"
                                             R"(<c s="1"><v>45306</v></c></row>)",
                               .styles = platform::xlsx::testing::StylesXml({}, {0, 14})}));
  root.Write("broken.xlsx", "not a workbook");
  fakes::R7DocumentServer r7({.root = root.path(), .login = "ivan", .password = "pw"});
  ASSERT_TRUE(r7.Start().has_value());
  Launch();
  // The id is worked out from the file name by the fake server's own helper, so the test needs no
  // listing request first.
  auto columns = [&](std::string_view name) {
    return Do(port_, "POST", "/api/v1/get-columns", "Content-Type: application/json\r\n",
              fmt::format(
                  R"({{"connect_fields":[{{"name":"address","value":"{}"}},{{"name":"login","value":"ivan"}},{{"name":"password","value":"pw"}}],"query_fields":[{{"name":"id","value":"{}"}}]}})",
                  r7.base_url(), fakes::R7DocumentServer::IdOf(name)));
  };
  auto book = columns("book.xlsx");
  EXPECT_EQ(book.status, 200);
  // Path is the column's position counted from 0, as text. The names come from row 1 and the types
  // from the cells of row 2.
  EXPECT_EQ(book.body,
            R"({"columns":[{"Name":"name","Path":"0","Type":"string","BaseType":0},)"
            R"({"Name":"when","Path":"1","Type":"time.time","BaseType":2}],"progress_type":null})");
  // The extension alone picks the XLSX reader, so plain text under that name fails when the
  // workbook is opened. The client gets a 500, and the log shows the step that failed.
  auto broken = columns("broken.xlsx");
  EXPECT_EQ(broken.status, 500);
  const std::string out = proc_.Stdout();
  EXPECT_NE(out.find("plugin_use_case useCase GetColumns GetColumnsXLSX failed: plugin_service pluginService "
                     "GetColumnsXLSX OpenReader failed"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace e2e
