/*
 * Runs the HTTP client against real loopback sockets and checks what arrives on both sides:
 * request bodies, decoded results, streaming, cancellation, size caps, stalls, connection reuse,
 * redirects and errors. Tests on the ClientTest fixture register routes on its router, call
 * Start() to serve them from a second thread, then send requests and compare the answers with what
 * the handlers saw. Handlers run outside the test's thread, so what they record is atomic or
 * guarded by a mutex. TearDown ends the server's context before it shuts the server down and joins
 * the thread, because several handlers block until their context ends.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/curl_transport.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/loopback_server.h"
#include "platform/io/reader.h"
#include "platform/procstat/procstat.h"
#include "platform/sync/channel.h"
#include "platform/testing/sanitizer.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Writes two lowercase digits per byte, "abc" becoming "616263", so that binary bodies such as PNG
// bytes can travel inside a JSON string. The loop variable is unsigned, which keeps bytes from
// 0x80 up in the range 80 to ff.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A TCP socket bound to a free loopback port, stored in *port; -1 on failure.
int BindLoopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Zero initialisation leaves sin_port at 0, which asks the kernel to pick a free port;
  // getsockname then reads back which one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  // The caller owns the descriptor and must close it. The socket is bound but not listening yet.
  return fd;
}

// What the /echo handler saw of a request, sent back to the test as JSON. The body is in hex, and
// a header that did not arrive is an empty string.
struct Echo {
  std::string method, content_type, content_length, transfer_encoding, body;
  // Pairs JSON names with members. The same table serves the handler, which encodes the record,
  // and the client, which decodes it through SetResult.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("method", &Echo::method),
                           json::Field("content_type", &Echo::content_type),
                           json::Field("content_length", &Echo::content_length),
                           json::Field("transfer_encoding", &Echo::transfer_encoding),
                           json::Field("body", &Echo::body));
  }
};

// Serves both as a request body and as a decoding target. The field order matters: tests compare
// the encoded text byte for byte, with userName ahead of password.
struct Login {
  std::string userName, password;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("userName", &Login::userName),
                           json::Field("password", &Login::password));
  }
};

// A router on a loopback port for the duration of a test, answering what
// the test registers, and noting the client address of every request.
class ClientTest : public ::testing::Test {
 protected:
  // The recording stage is installed ahead of the routes and passes the request on with Next(), so
  // the handlers behind it still answer.
  void SetUp() override {
    router_.Use([this](RequestContext& c) {
      {
        // The lock is released before Next(). Some handlers block until their request ends, and
        // holding mu_ through that would stall other requests and Peers().
        std::lock_guard lock(mu_);
        peers_.insert(c.request.remote_addr);
        // A request without a Cookie header adds an empty string, so the vector grows by one per
        // request and its length can be checked too.
        cookies_.push_back(std::string(c.request.headers.Get("Cookie")));
      }
      c.Next();
    });
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      router_.Handle(
          method, "/echo", {[](RequestContext& c) {
            // A failed ASSERT in a handler returns from the handler, not from the test; the test
            // then notices through the answer it gets.
            auto body = c.request.ReadAll();
            ASSERT_TRUE(body.has_value());
            c.JSON(200, Echo{c.request.method, std::string(c.request.headers.Get("Content-Type")),
                             std::string(c.request.headers.Get("Content-Length")),
                             std::string(c.request.headers.Get("Transfer-Encoding")), Hex(*body)});
          }});
    }
  }

  // Called after the test has registered its routes, since requests can arrive from here on. A
  // failed ASSERT ends this method only, not the test that called it.
  void Start() {
    server_ =
        std::make_unique<Server>(ServerOptions{.address = "127.0.0.1:0"}, router_.AsHandler());
    // Listening comes before the serving thread starts: the port must be known to build base_url_,
    // and a client may connect before Serve gets to run.
    auto port = server_->Listen();
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    base_url_ = "http://127.0.0.1:" + std::to_string(*port);
    auto [ctx, cancel] = WithCancel(Background());
    // Kept so that TearDown can end the context Serve runs under.
    cancel_base_ = cancel;
    serve_ = std::thread([this, ctx] { (void)server_->Serve(ctx); });
  }

  // Also works for a test that never called Start(): the cancel function is empty, the server
  // pointer is null and the thread is not joinable, so each step is skipped.
  void TearDown() override {
    // Handlers that wait for their request's end are released first.
    if (cancel_base_) cancel_base_();
    if (server_) {
      // The shutdown gets a context of its own, since the base context has just been cancelled.
      // Five seconds bound the wait for a handler that does not return.
      auto [ctx, cancel] = WithTimeout(Background(), 5s);
      (void)server_->Shutdown(ctx);
      cancel();
    }
    // Destroying a thread that is still joinable would terminate the process, so the join must
    // come before the fixture goes away.
    if (serve_.joinable()) serve_.join();
  }

  // Useful only after Start(), which fills base_url_; before that the result is the bare path.
  std::string URL(std::string_view path) const { return base_url_ + std::string(path); }
  // Returns a copy taken under the lock, so the caller can inspect it while handlers keep
  // inserting.
  std::set<std::string> Peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }

  // Declared before server_, so it is destroyed after the server that was built from its handler.
  Router router_;
  // Uses the default transport. Tests that need short stall or idle limits build a client of their
  // own.
  Client client_;
  std::unique_ptr<Server> server_;
  std::string base_url_;
  CancelFunc cancel_base_;
  std::thread serve_;
  // Guards peers_ and cookies_, which the server's side writes and the test reads.
  std::mutex mu_;
  // A set, so repeated requests over one connection count once; its size tells how many
  // connections were used.
  std::set<std::string> peers_;
  std::vector<std::string> cookies_;
};

// Bytes handed out in pieces by a source of known content.
class PatternSource final : public io::Reader {
 public:
  explicit PatternSource(std::size_t size) : size_(size) {}
  // Hands out at most 1000 bytes a call however large the buffer is, so a consumer has to cope
  // with short reads. With size 5000 and a 4096-byte buffer it returns 1000 five times and then 0,
  // which marks the end.
  Result<std::size_t> Read(const Context&, std::span<char> out) override {
    std::size_t n = std::min({out.size(), size_ - sent_, std::size_t{1000}});
    // The letter depends on the absolute offset, not on the position in this read: offset 27 gives
    // 'b' wherever the pieces are cut.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (sent_ + i) % 26);
    sent_ += n;
    return n;
  }

 private:
  const std::size_t size_;
  std::size_t sent_ = 0;
};

// The bytes a PatternSource of the same size yields, in one string to compare against. It loops
// because one read gives at most 1000 bytes; the source never returns an error, so the result is
// dereferenced directly.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  PatternSource source(size);
  std::size_t at = 0;
  while (at < size) at += *source.Read(Background(), std::span<char>(s.data() + at, size - at));
  return s;
}

TEST_F(ClientTest, BodiesGoOutWithTheirContentType) {
  Start();
  // The explicit length 16 is needed because the bytes contain NULs; built from the pointer alone,
  // the string would stop after the first 8.
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  const std::string login_json = R"({"userName":"ivan","password":"p@ss"})";
  // The text is 37 bytes long. A Login must encode to exactly this text, without added spaces, for
  // the length and the hex body to match.
  const std::string login_len = std::to_string(login_json.size());
  struct Case {
    std::string name;
    // The builder goes in and comes out by reference so that the call chain continues on the same
    // object. The lambdas spell out their return type because a deduced one would return a copy.
    std::function<RequestBuilder&(RequestBuilder&)> build;
    std::string method;
    Echo want;
  };
  // Empty strings in want stand for absent headers. An empty POST still announces Content-Length
  // 0, while GET and DELETE without a body announce nothing; streams get no Content-Type, because
  // their bytes are not sniffed.
  const Case cases[] = {
      {"record as JSON",
       [](RequestBuilder& r) -> RequestBuilder& {
         // A record is encoded as JSON and brings the JSON content type with it when none was set.
         return r.SetBody(Login{"ivan", "p@ss"});
       },
       "POST",
       {"POST", "application/json; charset=utf-8", login_len, "", Hex(login_json)}},
      {"record with its own type",
       [](RequestBuilder& r) -> RequestBuilder& {
         // A content type set by the caller wins over the one the record would bring.
         return r.SetContentType("application/vnd.r7+json").SetBody(Login{"ivan", "p@ss"});
       },
       "PUT",
       {"PUT", "application/vnd.r7+json", login_len, "", Hex(login_json)}},
      {"JSON text is sniffed as text",
       [&](RequestBuilder& r) -> RequestBuilder& { return r.SetBody(login_json); },
       "POST",
       {"POST", "text/plain; charset=utf-8", login_len, "", Hex(login_json)}},
      {"PNG bytes are sniffed",
       [&](RequestBuilder& r) -> RequestBuilder& { return r.SetBody(png); },
       "POST",
       {"POST", "image/png", "16", "", Hex(png)}},
      {"stream of unknown length goes chunked",
       [](RequestBuilder& r) -> RequestBuilder& {
         // With no length given there is nothing to put in Content-Length, so the body goes out
         // with chunked transfer encoding.
         return r.SetBody(std::make_unique<PatternSource>(100000));
       },
       "POST",
       {"POST", "", "", "chunked", Hex(Pattern(100000))}},
      {"stream of known length",
       [](RequestBuilder& r) -> RequestBuilder& {
         // The second argument declares the length, which replaces chunked encoding with
         // Content-Length: 5000.
         return r.SetBody(std::make_unique<PatternSource>(5000), 5000);
       },
       "PUT",
       {"PUT", "", "5000", "", Hex(Pattern(5000))}},
      {"empty POST",
       [](RequestBuilder& r) -> RequestBuilder& { return r; },
       "POST",
       {"POST", "", "0", "", ""}},
      {"DELETE without body",
       [](RequestBuilder& r) -> RequestBuilder& { return r; },
       "DELETE",
       {"DELETE", "", "", "", ""}},
      {"GET",
       [](RequestBuilder& r) -> RequestBuilder& { return r; },
       "GET",
       {"GET", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Echo got;
    // The builder needs a name here because build takes a non-const reference, which a temporary
    // cannot bind to.
    auto r = client_.R();
    auto resp = c.build(r).SetResult(&got).Execute(c.method, URL("/echo"));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(got.method, c.want.method);
    EXPECT_EQ(got.content_type, c.want.content_type);
    EXPECT_EQ(got.content_length, c.want.content_length);
    EXPECT_EQ(got.transfer_encoding, c.want.transfer_encoding);
    // Compared with EXPECT_TRUE so that a failure prints a size and not up to 200000 hex digits.
    // Two digits stand for one byte, hence the division.
    EXPECT_TRUE(got.body == c.want.body) << got.body.size() / 2 << " bytes";
  }
}

TEST_F(ClientTest, DecodesTheResultOnlyFromA2xxAnswer) {
  router_.GET("/status/:code", {[](RequestContext& c) {
                // The path picks the status, so /status/404 answers 404 with the body
                // {"userName":"from 404"}. A 204 must not carry a body, so it gets an empty one.
                int code = std::stoi(std::string(c.Param("code")));
                c.Data(code, "application/json; charset=utf-8",
                       code == 204 ? "" : R"({"userName":"from )" + std::to_string(code) + R"("})");
              }});
  router_.GET("/not-json", {[](RequestContext& c) { c.Data(200, "text/html", "<html>"); }});
  Start();
  struct Case {
    int code;
    std::string status, want_user, want_body;
  };
  const Case cases[] = {
      {200, "200 OK", "from 200", R"({"userName":"from 200"})"},
      {201, "201 Created", "from 201", R"({"userName":"from 201"})"},
      {204, "204 No Content", "unchanged", ""},
      {404, "404 Not Found", "unchanged", R"({"userName":"from 404"})"},
      {500, "500 Internal Server Error", "unchanged", R"({"userName":"from 500"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The preset value shows whether decoding took place: it must survive a 204, which has nothing
    // to decode, and the 404 and 500, whose JSON is valid but must not be used.
    Login got{"unchanged", ""};
    auto resp = client_.R().SetResult(&got).Get(URL("/status/" + std::to_string(c.code)));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status_code, c.code);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(got.userName, c.want_user);
    // The body was read by the send and replays from memory.
    auto body = io::ReadAll(Background(), *resp->body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.want_body);
    EXPECT_EQ(resp->content_length, static_cast<std::int64_t>(c.want_body.size()));
    EXPECT_EQ(resp->headers.Get("content-type"), "application/json; charset=utf-8");
  }
  Login got;
  // A 200 whose body is not JSON fails the call when a result was asked for, instead of leaving
  // the result silently empty.
  auto bad = client_.R().SetResult(&got).Get(URL("/not-json"));
  EXPECT_FALSE(bad.has_value());
}

TEST(BytesBodyTest, TakeBytesMovesOutWhatIsLeftUnread) {
  // A megabyte is far beyond any small-string storage, so the text lives on the heap and moving
  // the string keeps its address.
  std::string bytes(1 << 20, 'x');
  bytes.replace(0, 3, "abc");
  // Taken before the move; comparing it later proves that the buffer travelled through the body
  // without being copied.
  const char* held = bytes.data();
  auto body = NewBytesBody(std::move(bytes));
  auto whole = TakeBytes(*body);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->data(), held);  // the same buffer, not a copy
  EXPECT_EQ(whole->size(), std::size_t{1} << 20);
  char buf[4];
  // Once its bytes are taken, the body reads as being at its end: 0 bytes and no error.
  EXPECT_EQ(*body->Read(Background(), buf), 0u);

  auto partly = NewBytesBody("abcdef");
  ASSERT_EQ(*partly->Read(Background(), std::span<char>(buf, 2)), 2u);
  // Two of the six bytes were read, so four are left to take.
  EXPECT_EQ(TakeBytes(*partly), "cdef");
  // An open body with nothing left gives an empty string, whereas a closed one, checked below,
  // gives no value at all. Callers can tell the two apart.
  EXPECT_EQ(TakeBytes(*partly), "");
  EXPECT_FALSE(partly->Close());
  EXPECT_FALSE(TakeBytes(*partly).has_value());
}

TEST_F(ClientTest, StreamedDownloadIsReadAsTheCallerTakesIt) {
  // 64 MiB in pieces of 64 KiB makes 1024 writes, far more than the socket buffers are expected to
  // hold.
  constexpr std::size_t kTotal = 64 << 20;
  constexpr std::size_t kPiece = 64 << 10;
  // Atomic because the handler adds to it while the test reads it to see how far the server got.
  std::atomic<std::size_t> written{0};
  router_.GET("/big", {[&](RequestContext& c) {
                c.writer.Header().Set("Content-Type", "application/octet-stream");
                c.writer.Header().Set("Content-Length", std::to_string(kTotal));
                std::string piece = Pattern(kPiece);
                while (written < kTotal) {
                  // A write error means the client is gone, so the handler stops rather than
                  // spinning through the rest.
                  if (c.writer.Write(piece)) return;
                  written += kPiece;
                }
              }});
  Start();
  const int pid = static_cast<int>(getpid());
  auto rss = [&] { return *procstat::ReadResidentBytes({}, pid); };
  const std::uint64_t rss_before = rss();

  // With parsing switched off the call returns once the header is in, leaving the body on the
  // connection for the caller to read.
  auto resp = client_.R().SetDoNotParseResponse(true).Get(URL("/big"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->content_length, static_cast<std::int64_t>(kTotal));
  // A network body holds no bytes to hand over.
  EXPECT_FALSE(TakeBytes(*resp->body).has_value());
  // While nobody reads, the server is held back by the connection: far less
  // than the whole body left it.
  Background().WaitFor(300ms);
  // The limit is 16 MiB. A client that fetched the body ahead of its caller would let the counter
  // run well past it during the pause.
  EXPECT_LT(written.load(), kTotal / 4);

  std::vector<char> buf(100000);
  std::size_t got = 0;
  std::uint64_t rss_peak = rss_before;
  bool same = true;
  while (true) {
    auto n = resp->body->Read(Background(), buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      // The server repeats one piece, so the pattern restarts every 65536 bytes. As 65536 is 16
      // more than a multiple of 26, a piece ends in 'p' and the next begins with 'a', not 'q';
      // without the modulo by kPiece the check would fail there.
      same &= buf[i] == static_cast<char>('a' + ((got + i) % kPiece) % 26);
    }
    got += *n;
    // Samples memory about once per 4 MiB, when the last read crossed such a boundary. Going from
    // 4190000 to 4200000 leaves a remainder of 5696, less than the 10000 just read, so a sample is
    // taken.
    if (got % (4 << 20) < *n) rss_peak = std::max(rss_peak, rss());
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(same);
#if !R7_ASAN  // AddressSanitizer holds freed memory back
  // Growth must stay under 24 MiB, which a client holding the whole 64 MiB body would exceed.
  // Client and server share this process, so the server's memory counts as well.
  EXPECT_LT(rss_peak - std::min(rss_peak, rss_before), std::uint64_t{24} << 20);
#endif
  EXPECT_FALSE(resp->body->Close());
  // Reading after Close is a distinct error, not an end of body, so a caller cannot mistake it for
  // a complete download.
  EXPECT_TRUE(Is(resp->body->Read(Background(), buf).error(), ErrBodyClosed));
}

TEST_F(ClientTest, EndingTheContextAbortsTheCallPromptly) {
  // Sends nothing at all, so the client is still waiting for the header when its context ends.
  router_.GET("/never", {[](RequestContext& c) { c.ctx().Wait(); }});
  router_.GET("/stalls", {[](RequestContext& c) {
                (void)c.writer.Write("first bytes");
                (void)c.writer.Flush();
                c.ctx().Wait();
              }});
  Start();
  struct Case {
    std::string name, path;
    // When set, Get returns after the header and the cancel lands in the later ReadAll; otherwise
    // it lands inside Get itself.
    bool stream;
  };
  const Case cases[] = {
      {"waiting for the header", "/never", false},
      {"reading the body", "/stalls", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Background());
    Clock::time_point cancelled_at;
    // The init-capture gives the thread its own copy of the cancel function. The 150 ms delay lets
    // the call reach its blocking point first.
    std::thread canceller([&, cancel = cancel] {
      Background().WaitFor(150ms);
      cancelled_at = Clock::now();
      cancel();
    });
    Error err;
    auto resp = client_.R().SetContext(ctx).SetDoNotParseResponse(c.stream).Get(URL(c.path));
    if (!resp) {
      err = resp.error();
    } else {
      auto body = io::ReadAll(Background(), *resp->body);
      ASSERT_FALSE(body.has_value());
      err = body.error();
    }
    // Taken before the join, so that waiting for the other thread is not counted as latency.
    auto returned_at = Clock::now();
    // The canceller writes cancelled_at, and the join is what makes reading it below free of a
    // data race.
    canceller.join();
    auto latency =
        std::chrono::duration_cast<std::chrono::microseconds>(returned_at - cancelled_at);
    std::cout << c.name << ": returned " << latency.count() << " us after the cancel\n";
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
    // Far below libcurl's one-second progress tick.
    EXPECT_LT(latency, 300ms);
  }

  // A context that ends by its deadline must surface as ErrDeadlineExceeded, distinct from the
  // ErrCanceled of an explicit cancel.
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto resp = client_.R().SetContext(ctx).Get(URL("/never"));
  cancel();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().Text();
}

// Answers read whole are capped: a declared length over the cap fails at
// once, before a byte of the body is read; an answer that just keeps coming
// fails when it passes the cap. A streamed body has no cap.
TEST_F(ClientTest, AnswersReadWholeAreCapped) {
  router_.GET("/huge", {[](RequestContext& c) {
                // Declares 1 GiB, sixteen times the default cap, so the call can fail on the
                // header alone.
                c.writer.Header().Set("Content-Length", std::to_string(std::int64_t{1} << 30));
                (void)c.writer.Write("{\"response\":");
                (void)c.writer.Flush();
                c.ctx().Wait();  // the other gigabyte never comes
              }});
  router_.GET("/endless", {[](RequestContext& c) {
                const std::string piece(64 << 10, 'x');
                // Runs until a write fails, which happens when the client gives up and drops the
                // connection.
                while (!c.writer.Write(piece)) {
                }
              }});
  Start();
  EXPECT_EQ(kDefaultMaxResponseBytes, std::size_t{64} << 20);
  auto huge = client_.R().Get(URL("/huge"));
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(Is(huge.error(), ErrBodyTooLarge)) << huge.error().Text();
  // The default cap is 64 times 1048576, or 67108864, and the message names it in bytes.
  EXPECT_EQ(huge.error().Text(),
            "answer body over the limit of 67108864 bytes: http: body too large");

  // Sixteen pieces of 65536 bytes fill this cap exactly, so the first byte of the seventeenth goes
  // over it. No length is declared, which leaves counting as the means to notice.
  auto endless = client_.R().SetMaxResponseBytes(1 << 20).Get(URL("/endless"));
  ASSERT_FALSE(endless.has_value());
  EXPECT_TRUE(Is(endless.error(), ErrBodyTooLarge)) << endless.error().Text();

  // Both the declared gigabyte and a cap of one byte would fail a call that reads the answer
  // whole; the streamed one still delivers data.
  auto streamed = client_.R().SetDoNotParseResponse(true).SetMaxResponseBytes(1).Get(URL("/huge"));
  ASSERT_TRUE(streamed.has_value()) << streamed.error().Text();
  char buf[16];
  EXPECT_TRUE(streamed->body->Read(Background(), buf).has_value());
}

// An answer with a header line beyond libcurl's 100 KiB ends the call with
// a protocol error that says so, not libcurl's "Out of memory".
TEST_F(ClientTest, HugeAnswerHeaderIsAProtocolError) {
  router_.GET("/padded", {[](RequestContext& c) {
                // 200 KiB in a single header line, twice what libcurl accepts.
                c.writer.Header().Set("X-Padding", std::string(200 * 1024, 'p'));
                c.String(200, "ok");
              }});
  router_.GET("/small", {[](RequestContext& c) { c.String(200, "ok"); }});
  Start();
  auto resp = client_.R().Get(URL("/padded"));
  ASSERT_FALSE(resp.has_value());
  // As looks for a TransportError in the error and gives null when there is none, so the pointer
  // is checked before its kind is read.
  const auto* te = As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr) << resp.error().Text();
  EXPECT_EQ(te->kind, TransportError::Kind::kProtocol) << resp.error().Text();
  EXPECT_NE(resp.error().Text().find("the answer's headers are too large"), std::string::npos)
      << resp.error().Text();
  // The client is fine afterwards.
  auto small = client_.R().Get(URL("/small"));
  ASSERT_TRUE(small.has_value()) << small.error().Text();
  EXPECT_EQ(small->status_code, 200);
}

// Calls ended by the stall limit, by a cancelled context or by a cut
// connection give back every descriptor they opened: the connection and
// its handle are closed, not parked in the pool.
TEST_F(ClientTest, EndedCallsLeaveNoDescriptorsBehind) {
  // The server's handlers give up after a while, so that only the
  // client's descriptors are left to count.
  router_.GET("/never", {[](RequestContext& c) { c.ctx().WaitFor(300ms); }});
  router_.GET("/stalls", {[](RequestContext& c) {
                (void)c.writer.Write("first bytes");
                (void)c.writer.Flush();
                c.ctx().WaitFor(300ms);
              }});
  router_.GET("/ok", {[](RequestContext& c) { c.String(200, "ok"); }});
  Start();
  // The 100 ms stall limit is shorter than the handlers' 300 ms, so the client gives up first.
  Client client(NewCurlTransport({.stall_timeout = std::chrono::milliseconds(100)}));
  auto open_fds = [] {
    std::size_t n = 0;
    // The iterator opens a descriptor of its own on /proc/self/fd. It is counted in both
    // measurements, so the comparison still holds.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // Warms up before the baseline is taken, so that the one connection kept for reuse is part of
  // the count.
  ASSERT_TRUE(client.R().Get(URL("/ok")).has_value());  // one pooled connection
  const std::size_t before = open_fds();
  for (int i = 0; i < 3; ++i) {
    for (const char* path : {"/never", "/stalls"}) {
      EXPECT_FALSE(client.R().Get(URL(path)).has_value());
      // 50 ms is below the stall limit, so this call ends through its context, while the one
      // before it ends through the stall. The loops make twelve failed calls in all.
      auto [ctx, cancel] = WithTimeout(Background(), 50ms);
      EXPECT_FALSE(client.R().SetContext(ctx).Get(URL(path)).has_value());
      cancel();
    }
  }
  // Leaves one connection in the pool again, matching the state at the baseline.
  ASSERT_TRUE(client.R().Get(URL("/ok")).has_value());
  Background().WaitFor(600ms);  // the server's side of the ended calls closes
  // Server and client share the process, so both ends of each connection are in the count; the
  // wait above outlasts the handlers' 300 ms.
  EXPECT_EQ(open_fds(), before);
}

// A server that accepts and then goes silent ends the call after the stall
// limit, whether it never answers or stops in the middle of the body. Time
// the caller itself spends away from a streamed body does not count.
TEST_F(ClientTest, SilentServerEndsTheCallAfterTheStallLimit) {
  router_.GET("/never", {[](RequestContext& c) { c.ctx().Wait(); }});
  router_.GET("/stalls", {[](RequestContext& c) {
                (void)c.writer.Write("first bytes");
                (void)c.writer.Flush();
                c.ctx().Wait();
              }});
  // Lets the test decide when the /later handler sends its second half.
  Channel<int> go_on;
  router_.GET("/later", {[&](RequestContext& c) {
                (void)c.writer.Write("first ");
                (void)c.writer.Flush();
                // Receiving under the request's context means the handler also returns if the
                // request ends before the test sends.
                if (go_on.Receive(c.ctx())) (void)c.writer.Write("rest");
              }});
  Start();
  Client client(NewCurlTransport({.stall_timeout = std::chrono::milliseconds(200)}));
  for (const char* path : {"/never", "/stalls"}) {
    SCOPED_TRACE(path);
    const auto start = Clock::now();
    auto resp = client.R().Get(URL(path));
    ASSERT_FALSE(resp.has_value());
    const auto* te = As<TransportError>(resp.error());
    ASSERT_NE(te, nullptr) << resp.error().Text();
    // A stall has its own kind, so callers can tell a silent server from a refused connection or a
    // broken protocol.
    EXPECT_EQ(te->kind, TransportError::Kind::kStalled) << resp.error().Text();
    EXPECT_NE(resp.error().Text().find("no data from the server for 200ms"), std::string::npos)
        << resp.error().Text();
    // A loose bound for slow machines; it shows that the call ended on its own and did not hang.
    EXPECT_LT(Clock::now() - start, 5s);
  }

  auto later = client.R().SetDoNotParseResponse(true).Get(URL("/later"));
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  Background().WaitFor(400ms);  // the caller is busy elsewhere, longer than the limit
  ASSERT_TRUE(go_on.Send(Background(), 1).Ok());
  auto body = io::ReadAll(Background(), *later->body);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "first rest");
}

TEST_F(ClientTest, SequentialRequestsShareOneConnection) {
  router_.GET("/small", {[](RequestContext& c) { c.String(200, "ok"); }});
  router_.GET("/large",
              {[](RequestContext& c) { (void)c.writer.Write(std::string(1 << 20, 'x')); }});
  Start();
  ASSERT_TRUE(client_.R().Get(URL("/small")).has_value());
  ASSERT_TRUE(client_.R().SetBody(Login{"a", "b"}).Post(URL("/echo")).has_value());
  {
    auto streamed = client_.R().SetDoNotParseResponse(true).Get(URL("/large"));
    ASSERT_TRUE(streamed.has_value());
    // Reading to the end is what makes the connection reusable: no leftover bytes of this answer
    // remain in front of the next one.
    auto body = io::ReadAll(Background(), *streamed->body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), std::size_t{1} << 20);
  }  // destroying the response closes its body and gives the connection back
  ASSERT_TRUE(client_.R().Get(URL("/small")).has_value());
  // Four requests, small, echo, large and small again, came from a single client address.
  EXPECT_EQ(Peers().size(), 1u);

  // A body closed before its end drops its connection; the next call dials anew.
  {
    auto streamed = client_.R().SetDoNotParseResponse(true).Get(URL("/large"));
    ASSERT_TRUE(streamed.has_value());
    char buf[10];
    // Takes at most 10 bytes of a megabyte, so a large part of the answer is still outstanding
    // when the body is closed.
    ASSERT_TRUE(streamed->body->Read(Background(), buf).has_value());
    EXPECT_FALSE(streamed->body->Close());
  }
  auto after = client_.R().Get(URL("/small"));
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(after->status_code, 200);
  // The set keeps the first address and gains that of the new connection.
  EXPECT_EQ(Peers().size(), 2u);
}

TEST_F(ClientTest, CookiesAreNeitherStoredNorSent) {
  router_.GET("/login", {[](RequestContext& c) {
                c.writer.Header().Set("Set-Cookie", "session=abc; Path=/");
                c.String(200, "ok");
              }});
  Start();
  auto first = client_.R().Get(URL("/login"));
  ASSERT_TRUE(first.has_value());
  // The header is still passed to the caller; the client just does not act on it.
  EXPECT_EQ(first->headers.Get("Set-Cookie"), "session=abc; Path=/");
  ASSERT_TRUE(client_.R().Get(URL("/login")).has_value());
  // cookies_ is written by the recording stage on the server's side, so it is read under the same
  // lock.
  std::lock_guard lock(mu_);
  // Two requests, both without a Cookie header, although the first answer had set one for the
  // whole site.
  EXPECT_EQ(cookies_, (std::vector<std::string>{"", ""}));
}

TEST_F(ClientTest, RedirectsAreFollowed) {
  router_.GET("/old", {[](RequestContext& c) {
                // The target is relative, so the client has to resolve it against the URL it asked
                // for, and its query must reach the new route.
                c.writer.Header().Set("Location", "/new?x=1");
                c.String(302, "moved");
              }});
  router_.GET("/new", {[](RequestContext& c) { c.String(200, "new " + c.request.raw_query); }});
  Start();
  auto resp = client_.R().Get(URL("/old"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(*io::ReadAll(Background(), *resp->body), "new x=1");
}

TEST_F(ClientTest, FailuresWithoutAnAnswerAreTransportErrors) {
  // A port nobody listens on: bind one, then close it.
  std::uint16_t port = 0;
  // Once the descriptor is closed the port has no listener, so connecting to it is refused. This
  // test needs no server and does not call Start().
  int fd = BindLoopback(&port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The word "secret" is a marker that the checks below search for in the error text.
  const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/link?stream_auth=secret";

  struct Case {
    std::string name, url;
    bool confidential;
    TransportError::Kind kind;
  };
  // The second URL kind lacks a scheme and the last has one the client does not accept; both are
  // rejected as bad requests, unlike the refused port, which fails at connecting.
  const Case cases[] = {
      {"refused", refused, false, TransportError::Kind::kConnect},
      {"refused, confidential", refused, true, TransportError::Kind::kConnect},
      {"bad URL", "127.0.0.1/x?stream_auth=secret", true, TransportError::Kind::kBadRequest},
      {"unsupported scheme", "file:///etc/passwd", false, TransportError::Kind::kBadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client_.R();
    if (c.confidential) r.MarkConfidential();
    auto resp = r.Get(c.url);
    ASSERT_FALSE(resp.has_value());
    const auto* te = As<TransportError>(resp.error());
    ASSERT_NE(te, nullptr) << resp.error().Text();
    EXPECT_EQ(te->kind, c.kind) << resp.error().Text();
    // A confidential request's secrets stay out of the error text; other
    // requests show their whole URL.
    bool shown = resp.error().Text().find("secret") != std::string::npos;
    // The marker must show exactly when the URL holds it and the request is not confidential. For
    // the file URL that means not shown, simply because the marker is not in it.
    EXPECT_EQ(shown, !c.confidential && c.url.find("secret") != std::string::npos)
        << resp.error().Text();
  }
}

// A redirect to a scheme the client does not follow fails that call only:
// the next calls to the same server work, on a fresh or a reused connection.
TEST_F(ClientTest, RefusedRedirectSchemeLeavesTheServerUsable) {
  router_.GET("/to-ftp", {[](RequestContext& c) {
                c.writer.Header().Set("Location", "ftp://127.0.0.1:1/file");
                c.String(302, "moved");
              }});
  router_.GET("/to-file", {[](RequestContext& c) {
                c.writer.Header().Set("Location", "file:///etc/passwd");
                c.String(302, "moved");
              }});
  router_.GET("/small", {[](RequestContext& c) { c.String(200, "ok"); }});
  Start();
  for (const char* path : {"/to-ftp", "/to-file"}) {
    SCOPED_TRACE(path);
    auto moved = client_.R().Get(URL(path));
    ASSERT_FALSE(moved.has_value());
    ASSERT_NE(As<TransportError>(moved.error()), nullptr) << moved.error().Text();
    // Repeating the call covers the state right after the failure as well as connections that
    // earlier calls gave back.
    for (int i = 0; i < 3; ++i) {
      auto ok = client_.R().Get(URL("/small"));
      ASSERT_TRUE(ok.has_value()) << ok.error().Text();
      EXPECT_EQ(*io::ReadAll(Background(), *ok->body), "ok");
    }
  }
}

// What a redirect to another origin (here another port) may carry: never
// the Authorization or Cookie header, and never the request body, which may
// hold a password. A redirect that would resend the body there is refused;
// one that turns a POST into a bodiless GET is followed. On the same origin
// a 307 resends the body as usual.
TEST_F(ClientTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  // One request as the other server received it; an absent header is recorded as an empty string.
  struct Seen {
    std::string method, authorization, cookie, body;
  };
  // Guards seen, which the other server's handler fills while the test clears and checks it.
  std::mutex seen_mu;
  std::vector<Seen> seen;
  Router other_router;
  // This stage answers by itself and does not call Next(), so the other server needs no routes and
  // accepts whatever method and path arrive.
  other_router.Use([&](RequestContext& c) {
    auto body = c.request.ReadAll();
    std::lock_guard lock(seen_mu);
    // A body that could not be read is recorded as "?", so it cannot pass for the empty body the
    // test expects.
    seen.push_back({c.request.method, std::string(c.request.headers.Get("Authorization")),
                    std::string(c.request.headers.Get("Cookie")), body ? *body : "?"});
    c.String(200, "elsewhere");
  });
  testing::LoopbackServer other(other_router);
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(other.port()) + "/landing";
  for (int status : {301, 302, 303, 307, 308}) {
    // Status and target are captured by value, because the handler runs long after this turn of
    // the loop.
    router_.Handle("POST", "/" + std::to_string(status), {[status, elsewhere](RequestContext& c) {
                     c.writer.Header().Set("Location", elsewhere);
                     c.String(status, "moved");
                   }});
    router_.Handle("PUT", "/" + std::to_string(status), {[status, elsewhere](RequestContext& c) {
                     c.writer.Header().Set("Location", elsewhere);
                     c.String(status, "moved");
                   }});
  }
  router_.GET("/302", {[elsewhere](RequestContext& c) {
                c.writer.Header().Set("Location", elsewhere);
                c.String(302, "moved");
              }});
  router_.POST("/same-origin", {[](RequestContext& c) {
                 c.writer.Header().Set("Location", "/echo");
                 c.String(307, "moved");
               }});
  Start();

  struct Case {
    const char* method;
    int status;
    bool refused;
    const char* arrives_as;  // the method the other server sees when followed
  };
  // 307 and 308 keep method and body, and 302 keeps a PUT as it is, so these would resend the body
  // and are refused. 301, 302 and 303 turn a POST into a GET without a body, and a GET has none to
  // leak, so these are followed.
  const Case cases[] = {
      {"POST", 307, true, ""},  {"POST", 308, true, ""},     {"PUT", 302, true, ""},
      {"PUT", 307, true, ""},   {"POST", 301, false, "GET"}, {"POST", 302, false, "GET"},
      {"POST", 303, false, "GET"}, {"GET", 302, false, "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    {
      // Emptied before each case, so the size check below counts the requests of this case alone.
      std::lock_guard lock(seen_mu);
      seen.clear();
    }
    RequestBuilder r = client_.R();
    r.SetHeader("Authorization", "token-1").SetHeader("Cookie", "session=2");
    if (std::string_view(c.method) != "GET") r.SetBody(Login{"ivan", "pw-secret"});
    auto resp = std::string_view(c.method) == "POST"  ? r.Post(URL("/" + std::to_string(c.status)))
                : std::string_view(c.method) == "PUT" ? r.Put(URL("/" + std::to_string(c.status)))
                                                      : r.Get(URL("/" + std::to_string(c.status)));
    // Locked only after the call has returned; held during it, the lock would block the other
    // server's handler and with it the answer.
    std::lock_guard lock(seen_mu);
    if (c.refused) {
      ASSERT_FALSE(resp.has_value());
      const auto* te = As<TransportError>(resp.error());
      ASSERT_NE(te, nullptr) << resp.error().Text();
      EXPECT_EQ(te->kind, TransportError::Kind::kProtocol);
      EXPECT_NE(resp.error().Text().find("refusing to follow a " + std::to_string(c.status) +
                                         " redirect to another origin (http://127.0.0.1:" +
                                         std::to_string(other.port()) + ")"),
                std::string::npos)
          << resp.error().Text();
      // The refusal comes before anything is sent: the other server must not have seen a request
      // at all.
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status_code, 200);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.arrives_as);
    EXPECT_EQ(seen[0].authorization, "");
    EXPECT_EQ(seen[0].cookie, "");
    EXPECT_EQ(seen[0].body, "");
  }

  Echo echo;
  // The 307 points to /echo on the same server, so the echo shows that the method and the body
  // both survived the redirect.
  auto same = client_.R().SetBody(Login{"ivan", "pw-secret"}).SetResult(&echo).Post(URL("/same-origin"));
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_EQ(same->status_code, 200);
  EXPECT_EQ(echo.method, "POST");
  EXPECT_EQ(echo.body, Hex(R"({"userName":"ivan","password":"pw-secret"})"));
}

// A connection left idle is closed after the idle timeout, though no
// further call comes to notice it.
TEST(CurlTransport, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  std::uint16_t port = 0;
  int listener = BindLoopback(&port);
  ASSERT_GE(listener, 0);
  // Listening starts before the client connects, so the connection is queued even if the server
  // thread has not reached accept yet.
  ASSERT_EQ(::listen(listener, 4), 0);
  // Answers one request and reports how long the client kept the idle
  // connection open afterwards (or that it did not close it within 10 s).
  std::promise<std::optional<Clock::duration>> closed_after;
  std::thread server([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string got;
    char buf[4096];
    // Reads until the blank line that ends the request header; a GET has no body after it.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // HTTP/1.1 without a Connection header keeps the connection open, and the length tells the
    // client where the answer ends, so it can keep the connection for reuse.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    const auto answered = Clock::now();
    std::optional<Clock::duration> after;
    pollfd p{fd, POLLIN, 0};
    // poll wakes when the socket becomes readable, and a recv of 0 then means that the client
    // closed its side. A timeout or stray data leaves the value empty, which the test reports as
    // not closed.
    if (::poll(&p, 1, 10000) > 0 && ::recv(fd, buf, sizeof buf, 0) == 0) after = Clock::now() - answered;
    ::close(fd);
    closed_after.set_value(after);
  });
  Client client(NewCurlTransport({.idle_conn_timeout = std::chrono::milliseconds(300)}));
  auto resp = client.R().Get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(*io::ReadAll(Background(), *resp->body), "ok");
  // Blocks until the server thread has seen the close or its 10 s have run out; no other call is
  // made meanwhile, so the client must close the connection unprompted.
  auto after = closed_after.get_future().get();
  server.join();
  ::close(listener);
  ASSERT_TRUE(after.has_value()) << "the idle connection stayed open";
  // Slightly below the 300 ms setting, because the two sides start their clocks at slightly
  // different moments.
  EXPECT_GE(*after, std::chrono::milliseconds(250));
}

// A stage that adds a header on the way out and counts body bytes on the
// way back, built as callers build theirs.
class CountingBody final : public ForwardingBody {
 public:
  // Takes over the inner body but not the counter, which must outlive this object.
  CountingBody(std::unique_ptr<Body> inner, std::atomic<std::size_t>* count)
      : ForwardingBody(std::move(inner)), count_(count) {}

 protected:
  // Reads through the base class and adds what arrived. A failed read adds nothing, and the end of
  // the body adds 0.
  Result<std::size_t> DoRead(const Context& ctx, std::span<char> out) override {
    auto n = ForwardingBody::DoRead(ctx, out);
    if (n) *count_ += *n;
    return n;
  }

 private:
  std::atomic<std::size_t>* count_;
};

TEST_F(ClientTest, StagesWrapTheTransport) {
  router_.GET("/hello", {[](RequestContext& c) {
                c.String(200, "hello " + std::string(c.request.headers.Get("X-Stage")));
              }});
  Start();
  std::atomic<std::size_t> counted{0};
  // The function receives the transport in use and returns the one to use in its place, which
  // calls the former as its next step.
  client_.WrapTransport([&](std::unique_ptr<RoundTripper> inner) {
    // Moving the unique_ptr into a shared_ptr makes the lambda copyable, which it would not be
    // while holding a unique_ptr.
    return TransportFunc([&counted, next = std::shared_ptr<RoundTripper>(std::move(inner))](
                             OutboundRequest& request) -> Result<Response> {
      request.headers.Set("X-Stage", "one");
      auto resp = next->RoundTrip(request);
      // The body is swapped only when there is an answer; an error passes through untouched.
      if (resp) resp->body = std::make_unique<CountingBody>(std::move(resp->body), &counted);
      return resp;
    });
  });
  auto resp = client_.R().Get(URL("/hello"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(*io::ReadAll(Background(), *resp->body), "hello one");
  // "hello one" is 9 bytes. The client read them through CountingBody during the call, and the
  // ReadAll above replays them from memory, so they are not counted twice.
  EXPECT_EQ(counted.load(), 9u);
}

}  // namespace
}  // namespace platform::http
