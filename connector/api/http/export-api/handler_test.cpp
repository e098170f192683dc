/*
 * Drives the export and archive endpoints over real loopback connections, with an exporter whose
 * behaviour each test sets. The fixture serves the handler's routes, points the system logger at a
 * buffer, and records what the exporter received and how often files were closed. A test sets the
 * exporter's function first, then sends a request, then compares the answer, the recorded rows and
 * the log. The recorded state belongs to the fixture and adds up over the requests of one test.
 * Raw sockets are used where the framing itself, or a body that never finishes, is the point.
 */
#include "connector/api/http/export-api/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "connector/internal/r7/plugin-use-case/use_case.h"
#include "platform/http/server.h"
#include "platform/http/testing/loopback_server.h"
#include "platform/http/testing/raw_client.h"
#include "platform/log/entry.h"
#include "platform/log/hook.h"
#include "platform/log/testing/log_lines.h"
#include "platform/log/level.h"
#include "tools/logging/system-logger/system_logger.h"

namespace export_api {
namespace {

namespace puc = plugin_use_case;
namespace pc = tools::plugin_client;
using platform::http::RequestContext;
using platform::http::testing::Do;
using platform::http::testing::RawClient;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// ---- An exporting connector, for these tests only.

// A file in memory. Reading fails once `fail_at` bytes were read, closing
// fails when `fail_close` is set; closes are counted.
class MemoryFile final : public puc::ByteStream {
 public:
  // The counter is held by reference because the handler destroys the file before the test looks
  // at the count.
  MemoryFile(std::string data, std::atomic<int>& closes, std::size_t fail_at = SIZE_MAX,
             bool fail_close = false)
      : data_(std::move(data)), closes_(closes), fail_at_(fail_at), fail_close_(fail_close) {}

  // Each read stops at the buffer's size, the end of the data or fail_at_, whichever comes first,
  // and the next read at fail_at_ fails. With fail_at 40000 and a 32768-byte buffer the reads give
  // 32768 bytes, then 7232, then the error. At the end of the data n is 0, which the handler's
  // copy loop takes as the end of the file.
  platform::Result<std::size_t> Read(const platform::Context&, std::span<char> out) override {
    if (pos_ >= fail_at_) return platform::Fail(platform::Error::New("disk read error"));
    const std::size_t n = std::min({out.size(), data_.size() - pos_, fail_at_ - pos_});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  platform::Error Close() override {
    // Counted before the result is chosen, so a close that fails counts too.
    ++closes_;
    return fail_close_ ? platform::Error::New("close: bad file") : platform::Error();
  }

 private:
  const std::string data_;
  std::atomic<int>& closes_;
  const std::size_t fail_at_;
  const bool fail_close_;
  std::size_t pos_ = 0;
};

using FileResult = platform::Result<std::unique_ptr<puc::ByteStream>>;

// Each export operation runs the function the test set.
class TestExporter final : public puc::Interface, public puc::ExporterInterface {
 public:
  // The document-source half of the interface has to exist for this to be a use case, but these
  // tests do not exercise it, so it gets the smallest answers that compile.
  platform::Error CheckConnection(const platform::Context&, const pc::ConnectRequest&) const override {
    return platform::Error::New("not a document source");
  }
  platform::Result<pc::GetColumnsResponse> GetColumns(const platform::Context&,
                                                      const pc::GetColumnsRequest&) const override {
    return platform::Fail(platform::Error::New("not a document source"));
  }
  pc::InfoResponse Info(const platform::Context&) const override { return {}; }
  puc::LoadStreams LoadData(const platform::Context&, const pc::LoadDataRequest&) const override {
    puc::LoadStreams streams{std::make_shared<platform::Channel<pc::DataChunk>>(),
                             std::make_shared<platform::Channel<platform::Error>>(1)};
    // Both streams are returned already closed, with nothing in them.
    streams.data->Close();
    streams.errors->Close();
    return streams;
  }

  platform::Result<std::string> CreateArchive(const platform::Context& ctx) const override {
    // Counted before the test's function runs, so a count of zero proves that a rejected request
    // did not get as far as the exporter.
    ++calls;
    return create(ctx);
  }
  FileResult DownloadArchive(const platform::Context& ctx, const std::string& id) const override {
    ++calls;
    return download(ctx, id);
  }
  FileResult Export(const platform::Context& ctx, puc::ExportParams params) const override {
    ++calls;
    return export_(ctx, std::move(params));
  }
  platform::Error ExportToArchive(const platform::Context& ctx, const puc::ArchiveParams& archive,
                                  puc::ExportParams params) const override {
    ++calls;
    return to_archive(ctx, archive, std::move(params));
  }

  // A test must set the function of an operation before a request reaches it: calling an empty
  // std::function throws.
  std::function<platform::Result<std::string>(const platform::Context&)> create;
  std::function<FileResult(const platform::Context&, const std::string&)> download;
  std::function<FileResult(const platform::Context&, puc::ExportParams)> export_;
  std::function<platform::Error(const platform::Context&, const puc::ArchiveParams&, puc::ExportParams)>
      to_archive;
  // Mutable because the interface's methods are const.
  mutable std::atomic<int> calls{0};
};

// Takes rows until the end of the rows, or `limit` rows.
std::vector<puc::Row> TakeRows(const platform::Context& ctx, const puc::RowsQueue& rows,
                               std::size_t limit = SIZE_MAX) {
  std::vector<puc::Row> out;
  // At the limit the loop ends without another Receive, so the remaining rows stay with the
  // sender. That is how a test plays an exporter that gives up early.
  while (out.size() < limit) {
    auto row = rows.Receive(ctx);
    // The outer check catches a receive that failed, for example because ctx ended; the inner one
    // catches the end of the rows.
    if (!row || !*row) break;
    out.push_back(std::move(**row));
  }
  return out;
}

using platform::log::testing::LogLines;

// ---- Wire helpers.

// Sends request on a new connection and returns all the server sent until it
// closed the connection (or 10 s passed).
std::string Exchange(std::uint16_t port, std::string_view request) {
  // A plain socket keeps the answer exactly as sent, so that the header lines and chunk framing
  // can be checked. When connecting or sending fails the result is empty, and the callers' search
  // for the end of the header then fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
  // the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      // Waiting at most 100 ms at a time lets the loop look at its deadline again even when the
      // server sends nothing.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the server closed the connection, the normal end here. A request that leaves
      // the connection open would keep the loop going until the deadline.
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
  }
  ::close(fd);
  return out;
}

// The body of a chunked answer; nullopt unless `rest` is exactly a sequence
// of well-formed chunks ending with the last chunk and no trailers.
std::optional<std::string> Dechunk(std::string_view rest) {
  // Each round takes one size line and its data. For "5\r\nhello\r\n0\r\n\r\n" the first round
  // reads length 5, appends "hello" and drops 7 bytes; the second reads length 0 and finds just
  // the closing "\r\n", so the result is "hello".
  std::string body;
  while (true) {
    const std::size_t eol = rest.find("\r\n");
    if (eol == 0 || eol == std::string_view::npos) return std::nullopt;
    std::size_t len = 0;
    // Sizes are hexadecimal, so "1a" means 26. The number must fill the whole line, which also
    // rejects a size followed by a chunk extension.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + eol, len, 16);
    if (ec != std::errc() || end != rest.data() + eol) return std::nullopt;
    rest.remove_prefix(eol + 2);
    if (len == 0) return rest == "\r\n" ? std::optional(body) : std::nullopt;
    if (rest.size() < len + 2 || rest.substr(len, 2) != "\r\n") return std::nullopt;
    body.append(rest.substr(0, len));
    rest.remove_prefix(len + 2);
  }
}

std::string Post(std::string_view target, std::string_view body) {
  // "Connection: close" makes the server end the connection after its answer, which is what
  // Exchange waits for.
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The trace id differs between runs; the rest of an error body does not.
std::string WithoutTraceId(const std::string& body) {
  // The replacement "-" is the value ErrorBody writes, so both sides of a comparison match. An id
  // that is not 32 lowercase hex digits is left in place and fails the comparison.
  static const std::regex kTraceId(R"("traceID":"[0-9a-f]{32}")");
  return std::regex_replace(body, kTraceId, R"("traceID":"-")");
}

// Builds the exact text, so the order of the members is checked too. With nullopt the "error"
// member is left out, as expected when the service error has no cause. The arguments go in
// unescaped and must not need JSON escaping.
std::string ErrorBody(std::string_view message, std::optional<std::string_view> error) {
  std::string out = R"({"code":"bad request","httpCode":400,"title":"Bad request","message":")" +
                    std::string(message) + "\"";
  if (error) out += R"(,"error":")" + std::string(*error) + "\"";
  return out + R"(,"traceID":"-"})";
}

// The answer to an error the handler does not recognise. It carries nothing of the error's own
// text, so tests that care about the cause look in the log.
constexpr std::string_view kInternal =
    R"({"code":"internal server error","Title":"Internal server error",)"
    R"("Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})";
constexpr std::string_view kColumns =
    R"([{"name":"city","column_type":"string"},{"name":"people","column_type":"int"}])";

// A file of n bytes of every value.
std::string Binary(std::size_t n) {
  std::string out(n, '\0');
  // Since 7 is odd, i * 7 % 256 passes through all 256 values before it repeats. The file thus
  // holds zero bytes and line ends, which would expose code that treats it as text.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 % 256);
  return out;
}

// ---- The routes, served on loopback.

class ExportApiTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(exporter_); }

  void Start(std::shared_ptr<const puc::Interface> use_case) {
    // The logger is replaced before the server exists, so lines logged while serving land in log_.
    tools::logging::System().Replace(tools::logging::system_logger::NewSystemLogger(
        "r7-office", 0, "test", platform::log::Level::kInfo, {log_}));
    auto handler = NewHandler(rest_service::NewRestService(), std::move(use_case));
    auto api = router_.Group("/api/v1");
    using platform::http::BodyMode;
    // The lambda's copy of the shared pointer keeps the handler alive as long as the route.
    // Streamed mode lets the handler run before the whole body has come, which the tests with
    // unfinished bodies depend on.
    api.POST("/export", {[handler](RequestContext& c) { handler->Export(c); }}, BodyMode::kStreamed);
    api.POST("/archive", {[handler](RequestContext& c) { handler->CreateArchive(c); }},
             BodyMode::kStreamed);
    api.POST("/archive/:id/:page_name/export",
             {[handler](RequestContext& c) { handler->ExportToArchive(c); }}, BodyMode::kStreamed);
    api.POST("/archive/:id/download", {[handler](RequestContext& c) { handler->DownloadArchive(c); }},
             BodyMode::kStreamed);
    // The server starts after the routes are in place.
    server_ = std::make_unique<platform::http::testing::LoopbackServer>(router_);
    port_ = server_->port();
  }

  void TearDown() override {
    // The server goes first, so no request is still using the fixture or its log when they are
    // taken away. The logger is then replaced because it outlives the fixture and would otherwise
    // keep writing to this test's log_.
    server_.reset();
    tools::logging::System().Replace(tools::logging::system_logger::NewSystemLogger(
        "r7-office", 0, "test", platform::log::Level::kInfo, {}));
  }

  // Exporters that take all rows (or max_rows), record them and return result.
  void ExportReturns(std::function<FileResult()> result, std::size_t max_rows = SIZE_MAX) {
    // The result is a function and not a value because a FileResult owns its file and cannot be
    // copied, while the exporter may be called more than once. The rows are taken before it runs,
    // as an exporter would read its input before giving back the file.
    exporter_->export_ = [this, result, max_rows](const platform::Context& ctx, puc::ExportParams p) {
      columns_ = p.ColumnsInfo;
      rows_ = TakeRows(ctx, p.RowsChan, max_rows);
      return result();
    };
  }
  void ArchiveReturns(platform::Error result) {
    // Also keeps the archive parameters, so a test can compare them with the parts of the path. An
    // empty result means success.
    exporter_->to_archive = [this, result](const platform::Context& ctx, const puc::ArchiveParams& a,
                                           puc::ExportParams p) {
      archive_ = a;
      columns_ = p.ColumnsInfo;
      rows_ = TakeRows(ctx, p.RowsChan);
      return result;
    };
  }
  std::function<FileResult()> File(std::string data, std::size_t fail_at = SIZE_MAX,
                                   bool fail_close = false) {
    // The data is captured by value, so each call makes a fresh file that starts at its first
    // byte. The fixture is captured for its close counter.
    return [this, data, fail_at, fail_close]() -> FileResult {
      return std::make_unique<MemoryFile>(data, closes_, fail_at, fail_close);
    };
  }

  std::shared_ptr<TestExporter> exporter_ = std::make_shared<TestExporter>();
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::vector<puc::ColumnInfo> columns_;
  std::vector<puc::Row> rows_;
  puc::ArchiveParams archive_;
  // Not reset between requests: a test that receives two files expects 2.
  std::atomic<int> closes_{0};

  platform::http::Router router_;
  // Declared after router_, so that it is destroyed before the router it was built from.
  std::unique_ptr<platform::http::testing::LoopbackServer> server_;
  std::uint16_t port_ = 0;
};

class ExportApiWithoutExporterTest : public ExportApiTest {
 protected:
  // Replaces the base SetUp entirely, so the server is started once, with a use case that offers
  // no exporter.
  void SetUp() override { Start(std::make_shared<r7::plugin_use_case::UseCase>()); }
};

TEST_F(ExportApiWithoutExporterTest, EveryRouteAnswers501BeforeReadingTheBody) {
  // The last path has an empty id. With an exporter present that is a 400, so a 501 here shows
  // that the exporter is looked up before the path is bound.
  for (std::string_view target : {"/api/v1/export", "/api/v1/archive", "/api/v1/archive/7/p1/export",
                                  "/api/v1/archive//download"}) {
    SCOPED_TRACE(target);
    // This body is broken JSON, so a handler that decoded it would answer 400.
    auto malformed = Do(port_, "POST", target, "", "{\"name\": [oops");
    EXPECT_EQ(malformed.status, 501);
    EXPECT_EQ(malformed.body, "");
    EXPECT_EQ(malformed.headers["content-length"], "0");

    // Most of the body never comes: the answer must not wait for it.
    RawClient client("127.0.0.1", port_);
    // The header promises 100000 bytes but just the column list follows. A handler that read on
    // would still be waiting when the 5 s run out.
    ASSERT_TRUE(client.Send("POST " + std::string(target) +
                            " HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n\r\n" +
                            std::string(kColumns)));
    auto partial = client.ReadResponse(5s);
    EXPECT_EQ(partial.status, 501);
    EXPECT_EQ(partial.body, "");
  }
  // A missing exporter is an expected answer and leaves no line in the log.
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(ExportApiTest, ExportSendsTheFileInChunks) {
  // 204800 bytes are more than one copy piece: six of 32768 bytes and a last one of 8192.
  const std::string file = Binary(200 * 1024);
  ExportReturns(File(file));
  // The values are separated by a newline, spaces, nothing and a tab, because a stream of JSON
  // values needs no fixed separator.
  const std::string body = std::string(kColumns) +
                           "\n[\"Kazan\", 1308660]  [\"Omsk\",1.5e6][null,true]\t[\"x\",{\"b\":1,\"a\":[2]}]";

  const std::string raw = Exchange(port_, Post("/api/v1/export", body));
  const std::size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << raw;
  // Keeps the line end of the last header, so that the searches for "\r\nName: value\r\n" match it
  // wherever it stands.
  const std::string head = raw.substr(0, head_end + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/octet-stream\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nCache-Control: no-cache\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  // A length must not be sent together with chunked encoding.
  EXPECT_THAT(head, ::testing::Not(HasSubstr("Content-Length")));
  auto sent = Dechunk(std::string_view(raw).substr(head_end + 4));
  ASSERT_TRUE(sent.has_value()) << "malformed chunked framing";
  // Compared inside EXPECT_TRUE so that a failure reports the size and does not print 200 KB of
  // binary.
  EXPECT_TRUE(*sent == file) << "file differs, " << sent->size() << " bytes";
  EXPECT_EQ(closes_.load(), 1);

  ASSERT_EQ(columns_.size(), 2u);
  EXPECT_EQ(columns_[0].Name, "city");
  EXPECT_EQ(columns_[0].ColumnType, "string");
  EXPECT_EQ(columns_[1].Name, "people");
  EXPECT_EQ(columns_[1].ColumnType, "int");
  ASSERT_EQ(rows_.size(), 4u);
  EXPECT_EQ(rows_[0][0].as_string(), "Kazan");
  // Numbers in rows arrive as doubles, even when written without a fraction as 1308660 is.
  EXPECT_EQ(rows_[0][1].kind(), platform::json::Kind::kDouble);
  EXPECT_EQ(rows_[0][1].as_double(), 1308660.0);
  EXPECT_EQ(rows_[1][1].as_double(), 1.5e6);
  EXPECT_TRUE(rows_[2][0].is_null());
  EXPECT_TRUE(rows_[2][1].as_bool());
  EXPECT_EQ(rows_[3][1].as_object().size(), 2u);
  EXPECT_EQ(log_->Text(), "");
}

TEST_F(ExportApiTest, AColumnListAloneGivesNoRows) {
  // The end of the body right after the column list is an ordinary end of the rows, not a reader
  // error.
  ExportReturns(File("empty sheet"));
  auto r = Do(port_, "POST", "/api/v1/export", "", std::string(kColumns) + "\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "empty sheet");
  EXPECT_EQ(columns_.size(), 2u);
  EXPECT_TRUE(rows_.empty());
}

TEST_F(ExportApiTest, AColumnListThatCannotBeReadIs400) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  // An empty body and one cut off inside a value are told apart: "EOF" when no value began,
  // "unexpected EOF" when one did.
  const Case cases[] = {
      {"object", R"({"name":"city","column_type":"string"} ["x"])",
       "json: cannot unmarshal object into Go value of type []export_api.ColumnsInfo"},
      {"empty body", "", "EOF"},
      {"truncated", R"([{"name":"city")", "unexpected EOF"},
      {"member of the wrong kind", R"([{"name":1}])",
       "json: cannot unmarshal number into Go struct field ColumnsInfo.name of type string"},
  };
  for (std::string_view target : {"/api/v1/export", "/api/v1/archive/7/p1/export"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + ": " + c.name);
      auto r = Do(port_, "POST", target, "", c.body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(WithoutTraceId(r.body), ErrorBody("invalid json format", c.error));
    }
  }
  // The columns are decoded before the exporter is called, so a bad list must not start an export.
  EXPECT_EQ(exporter_->calls.load(), 0);
}

TEST_F(ExportApiTest, AMalformedRowEndsTheRowsAndIs500) {
  // The exporter itself succeeds here; the failure comes from the reader's side alone.
  ExportReturns(File("partial"));
  auto r = Do(port_, "POST", "/api/v1/export", "",
              std::string(kColumns) + R"( ["Kazan",1] ["Omsk",2] 5 ["Tver",3])");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kInternal);
  // The number 5 is not an array and ends the rows, so the well-formed "Tver" row behind it is not
  // delivered.
  EXPECT_EQ(rows_.size(), 2u);
  // The file made of part of the rows is dropped, and closed.
  EXPECT_EQ(closes_.load(), 1);
  EXPECT_THAT(log_->Text(),
              HasSubstr("rest-service ResponseError: plugin_api - getRowsChan Decode failed: "
                        "json: cannot unmarshal number into Go value of type []interface {}"));
}

TEST_F(ExportApiTest, RecognisedExporterErrors) {
  // Wrapped as a real exporter would do it. The expected answer lacks the wrapper's text, because
  // the search returns the error that carries the payload and not the chain above it.
  const platform::Error mismatch = platform::Wrap(puc::NewColumnNumberMismatchError(3, 2),
                                                  "xlsx_exporter Export writeRow failed");
  const platform::Error missing =
      platform::Wrap(puc::ErrArchiveNotExistOrInUse, "xlsx_exporter ExportToArchive open failed");
  const std::string rows = std::string(kColumns) + R"( ["Kazan",1,"extra"])";
  // One good row and then a string, so the reader fails as well and the two errors are combined.
  // The exporter's recognised error must still decide the answer.
  const std::string bad_rows = std::string(kColumns) + R"( ["Kazan",1] "bad")";
  const std::string kMismatch =
      ErrorBody("num of expected and actual columns mismatch", "got row with 2 columns, but expected 3");
  const std::string kMissing = "archive with provided id not exist or in use";
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    platform::Error err;
    int status;
    std::string answer;
  };
  // The archive answer shows the cause of the error it was given. A wrapped error has the plain
  // one as its cause, so that text appears; an unwrapped or combined error has no cause, so the
  // member is missing. The same error from a plain export is not recognised, since that route does
  // not deal with archives, and gives 500.
  const Case cases[] = {
      {"mismatch", "/api/v1/export", rows, mismatch, 400, kMismatch},
      {"mismatch and a malformed row", "/api/v1/export", bad_rows, mismatch, 400, kMismatch},
      {"mismatch into an archive", "/api/v1/archive/7/p1/export", rows, mismatch, 400, kMismatch},
      {"archive missing", "/api/v1/archive/7/p1/export", rows, missing, 400,
       ErrorBody(kMissing, "archive not exist or in use")},
      {"archive missing, unwrapped", "/api/v1/archive/7/p1/export", rows,
       puc::ErrArchiveNotExistOrInUse, 400, ErrorBody(kMissing, std::nullopt)},
      {"archive missing and a malformed row", "/api/v1/archive/7/p1/export", bad_rows, missing, 400,
       ErrorBody(kMissing, std::nullopt)},
      {"archive error from a plain export", "/api/v1/export", rows, missing, 500,
       std::string(kInternal)},
      {"other error", "/api/v1/archive/7/p1/export", rows,
       platform::Error::New("xlsx_exporter ExportToArchive Save failed"), 500, std::string(kInternal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both operations get the error, since the case's target decides which one runs. It is copied
    // into the lambda.
    ExportReturns([err = c.err]() -> FileResult { return platform::Fail(err); });
    ArchiveReturns(c.err);
    auto r = Do(port_, "POST", c.target, "", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(WithoutTraceId(r.body), c.answer);
  }
}

TEST_F(ExportApiTest, AnExporterThatStopsEarlyIsAnsweredPromptly) {
  ExportReturns(File("first row only"), /*max_rows=*/1);
  std::string rows;
  // Far more rows than the exporter takes, so the reader still has rows to hand over when the
  // export returns. Finishing must release it, or the request would hang.
  for (int i = 0; i < 1000; ++i) rows += "[\"city " + std::to_string(i) + "\", " + std::to_string(i) + "]\n";
  const std::string body = std::string(kColumns) + rows;

  auto whole = Do(port_, "POST", "/api/v1/export", "", body);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "first row only");
  EXPECT_EQ(rows_.size(), 1u);

  // Only three rows come, and the rest never: the exporter waits a moment
  // for a fourth and gives up, while the reader waits for the client. The
  // answer still comes at once: finishing stops the reader's read.
  exporter_->export_ = [this](const platform::Context& ctx, puc::ExportParams p) -> FileResult {
    rows_ = TakeRows(ctx, p.RowsChan, 3);
    auto [wait, cancel] = platform::WithTimeout(ctx, 50ms);
    // A value here would be a fourth row or the end of the rows, and neither can come while the
    // body is unfinished. Failing the export then shows up as a wrong status.
    if (p.RowsChan.Receive(wait).has_value()) return platform::Fail(platform::Error::New("row 4?"));
    return File("three rows")();
  };
  RawClient client("127.0.0.1", port_);
  const std::string three = std::string(kColumns) + R"(["a",1] ["b",2] ["c",3] )";
  // The length announced is that of the full 1000-row body, so after three rows the server still
  // expects more.
  ASSERT_TRUE(client.Send("POST /api/v1/export HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + three));
  auto partial = client.ReadResponse(5s);
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(partial.body, "three rows");
  EXPECT_EQ(rows_.size(), 3u);
  // One file for each of the two answers.
  EXPECT_EQ(closes_.load(), 2);
}

TEST_F(ExportApiTest, EmptyPathParametersFailValidation) {
  struct Case {
    const char* target;
    const char* field;
  };
  // An empty segment still matches its route and reaches the binding. "required" is the first rule
  // there, so it is the one reported, not "gt=0".
  for (const auto& c : {Case{"/api/v1/archive//p1/export", "id"},
                        Case{"/api/v1/archive/7//export", "page_name"},
                        Case{"/api/v1/archive//download", "id"}}) {
    SCOPED_TRACE(c.target);
    auto r = Do(port_, "POST", c.target, "", kColumns);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(WithoutTraceId(r.body),
              std::string(R"({"code":"validation error","httpCode":400,"title":"Validation request error",)"
                          R"("message":"validation error","errors":{")") +
                  c.field + R"(":{"key":"required","condition":""}},"traceID":"-"})");
  }
  // The path is checked before the exporter is called.
  EXPECT_EQ(exporter_->calls.load(), 0);
}

TEST_F(ExportApiTest, ArchiveLifecycle) {
  exporter_->create = [](const platform::Context&) -> platform::Result<std::string> { return "arch-1"; };
  auto created = Do(port_, "POST", "/api/v1/archive");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(created.body, R"({"id":"arch-1"})");

  // An empty error stands for success.
  ArchiveReturns({});
  auto page = Do(port_, "POST", "/api/v1/archive/arch-1/Sheet2/export", "",
                 std::string(kColumns) + R"(["Kazan",1])");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "");
  EXPECT_EQ(archive_.ID, "arch-1");
  EXPECT_EQ(archive_.NewPageName, "Sheet2");
  EXPECT_EQ(rows_.size(), 1u);

  const std::string file = Binary(100 * 1024);
  std::string asked;
  // Captures by reference are fine because the request is over before file and asked go out of
  // scope.
  exporter_->download = [&](const platform::Context&, const std::string& id) -> FileResult {
    asked = id;
    return File(file)();
  };
  const std::string raw = Exchange(port_, Post("/api/v1/archive/arch-1/download", ""));
  const std::size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << raw;
  EXPECT_THAT(raw.substr(0, head_end), HasSubstr("\r\nContent-Type: application/octet-stream"));
  EXPECT_THAT(raw.substr(0, head_end), HasSubstr("\r\nTransfer-Encoding: chunked"));
  auto sent = Dechunk(std::string_view(raw).substr(head_end + 4));
  ASSERT_TRUE(sent.has_value()) << "malformed chunked framing";
  EXPECT_TRUE(*sent == file);
  EXPECT_EQ(asked, "arch-1");
  // Neither creating the archive nor adding a page opens a file; the download is the one that
  // does.
  EXPECT_EQ(closes_.load(), 1);
}

TEST_F(ExportApiTest, ArchiveOperationErrors) {
  exporter_->create = [](const platform::Context&) -> platform::Result<std::string> {
    return platform::Fail(platform::Error::New("xlsx_exporter CreateArchive MkdirTemp failed"));
  };
  auto created = Do(port_, "POST", "/api/v1/archive");
  EXPECT_EQ(created.status, 500);
  EXPECT_EQ(created.body, kInternal);

  struct Case {
    const char* name;
    platform::Error err;
    int status;
    std::string answer;
  };
  const std::string kMissing = "archive with provided id not exist or in use";
  // One wrapper is removed, not all: "open failed: lock failed: archive not exist or in use" is
  // answered with "lock failed: archive not exist or in use". Without a wrapper there is no cause
  // to show.
  const Case cases[] = {
      {"missing", puc::ErrArchiveNotExistOrInUse, 400, ErrorBody(kMissing, std::nullopt)},
      {"missing, wrapped twice",
       platform::Wrap(platform::Wrap(puc::ErrArchiveNotExistOrInUse, "lock failed"), "open failed"),
       400, ErrorBody(kMissing, "lock failed: archive not exist or in use")},
      {"other", platform::Error::New("read failed"), 500, std::string(kInternal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exporter_->download = [err = c.err](const platform::Context&, const std::string&) -> FileResult {
      return platform::Fail(err);
    };
    auto r = Do(port_, "POST", "/api/v1/archive/9/download");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(WithoutTraceId(r.body), c.answer);
  }
}

TEST_F(ExportApiTest, CopyAndCloseFailuresAreLogged) {
  const std::string file = Binary(100 * 1024);
  // The file breaks in its second piece: 32768 bytes are read, then 7232, and the third read
  // fails. By then the header has gone out, so the status can no longer change.
  ExportReturns(File(file, /*fail_at=*/40000, /*fail_close=*/true));
  auto r = Do(port_, "POST", "/api/v1/export", "", kColumns);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), file.size());
  // How much arrives before the response is aborted is left open, but it must be an unaltered
  // beginning of the file.
  EXPECT_TRUE(file.starts_with(r.body));
  // The stream is closed once even after a failed copy, and a failing close is not tried again.
  EXPECT_EQ(closes_.load(), 1);
  const std::string log = log_->Text();
  // The client has already seen 200, so the log is where both failures are reported, each on its
  // own.
  EXPECT_THAT(log, HasSubstr("plugin_api Export Copy failed: disk read error"));
  EXPECT_THAT(log, HasSubstr("plugin_api Export Close failed: close: bad file"));
}

}  // namespace
}  // namespace export_api
