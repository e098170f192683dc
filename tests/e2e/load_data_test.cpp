// End-to-end tests of the load-data stream: the built binary loads files
// from the fake document server, and the chunks are checked byte for byte.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/config/testing/temp_dir.h"
#include "platform/http/testing/raw_client.h"
#include "tests/e2e/service_process.h"
#include "tests/fakes/r7_document_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::Do;

// The JSON texts of a body made of JSON objects written back to back.
std::vector<std::string> SplitChunks(std::string_view body) {
  std::vector<std::string> out;
  int depth = 0;
  bool in_string = false, escaped = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (depth++ == 0) start = i;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) out.emplace_back(body.substr(start, i + 1 - start));
    }
  }
  return out;
}

class LoadData : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Write("five.csv", "id;name\n1;a\n2;b\n3;c\n4;d\n5;e\n");
    root_.Write("header.csv", "id;name\n");
    root_.Write("empty.csv", "");
    root_.Write("bad.csv", "a;b\n1;2\n3;4\n5;6;7\n8;9\n");
    ASSERT_TRUE(r7_.Start().has_value());
    port_ = proc_.Serve();
    ASSERT_NE(port_, 0) << proc_.Stdout() << proc_.Stderr();
  }

  std::string Body(std::string_view file, std::int64_t limit) const {
    return fmt::format(
        R"({{"connect_fields":[{{"name":"address","value":"{}"}},{{"name":"login","value":"ivan"}},)"
        R"({{"name":"password","value":"pw"}}],"query_fields":[{{"name":"id","value":"{}"}}],)"
        R"("columns":null,"limit":{}}})",
        r7_.base_url(), fakes::R7DocumentServer::IdOf(file), limit);
  }

  platform::http::testing::RawResponse Load(std::string_view file, std::int64_t limit) {
    return Do(port_, "POST", "/api/v1/load-data", "Content-Type: application/json\r\n",
              Body(file, limit));
  }

  platform::config::testing::TempDir root_;
  fakes::R7DocumentServer r7_{{.root = root_.path(), .login = "ivan", .password = "pw"}};
  ServiceProcess proc_;
  std::uint16_t port_ = 0;
};

TEST_F(LoadData, ChunksOfTheLimitBackToBack) {
  auto r = Load("five.csv", 2);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/x-ndjson");
  EXPECT_EQ(r.headers["cache-control"], "no-cache");
  EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body,
            R"({"data":[{"0":"1","1":"a"},{"0":"2","1":"b"}],"progress":28,"total":28,"complete":false,"error":""})"
            R"({"data":[{"0":"3","1":"c"},{"0":"4","1":"d"}],"progress":28,"total":28,"complete":false,"error":""})"
            R"({"data":[{"0":"5","1":"e"}],"progress":28,"total":28,"complete":true,"error":""})");

  // A limit of all five rows: one full chunk, then a final one without rows.
  auto whole = SplitChunks(Load("five.csv", 5).body);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[1], R"({"data":[],"progress":28,"total":28,"complete":true,"error":""})");
}

TEST_F(LoadData, HeaderOnlyAndEmptyFile) {
  EXPECT_EQ(Load("header.csv", 10).body,
            R"({"data":[],"progress":8,"total":8,"complete":true,"error":""})");
  EXPECT_EQ(Load("empty.csv", 10).body,
            R"({"data":null,"progress":0,"total":0,"complete":false,"error":"EOF"})");
}

TEST_F(LoadData, FailuresTravelAsOneErrorChunkWithTheInnermostCause) {
  // After the rows already sent.
  auto chunks = SplitChunks(Load("bad.csv", 1).body);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2],
            R"({"data":null,"progress":0,"total":0,"complete":false,"error":"record on line 4: wrong number of fields"})");

  // Before any data: the server refuses the download link.
  r7_.SetFaults({.link = {.status = 403}});
  auto refused = Load("five.csv", 2);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body,
            R"({"data":null,"progress":0,"total":0,"complete":false,"error":"getFileLink return status code: 403 Forbidden"})");
  // The log has the whole wrapped text.
  EXPECT_NE(proc_.Stdout().find("plugin_use_case useCase read GetFile failed: "), std::string::npos);
}

// The bytes of a file under testdata/load-data.
std::string Testdata(std::string_view name) {
  std::ifstream in(fmt::format("{}/tests/e2e/testdata/load-data/{}", R7_SOURCE_DIR, name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Streams of one-row and small chunks, byte for byte as the service wrote
// them when each chunk was handed to the writer on its own (the .ndjson
// files were recorded then): quotes, escapes, Cyrillic, a line break inside
// a field, CRLF lines, an invalid byte, progress past the first buffer, and
// a failing record after forty rows.
TEST_F(LoadData, SmallChunksAreByteIdenticalToTheRecordedStreams) {
  for (std::string_view file : {"rows", "bad"}) {
    root_.Write(fmt::format("recorded-{}.csv", file), Testdata(fmt::format("{}.csv", file)));
    for (int limit : {0, 1, 3}) {
      SCOPED_TRACE(fmt::format("{} limit {}", file, limit));
      auto r = Load(fmt::format("recorded-{}.csv", file), limit);
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.complete);
      EXPECT_EQ(r.body, Testdata(fmt::format("{}-limit-{}.ndjson", file, limit)));
    }
  }
}

TEST_F(LoadData, BodyThatDoesNotBindGetsTheErrorAnswer) {
  auto r = Do(port_, "POST", "/api/v1/load-data", "Content-Type: application/json\r\n", "{not json");
  EXPECT_NE(r.status, 200);
  EXPECT_NE(r.headers["content-type"], "application/x-ndjson");
}

TEST_F(LoadData, ClientThatGoesAwayAfterTheFirstChunk) {
  std::string big = "id;text\n";
  for (int i = 0; i < 200000; ++i) big += fmt::format("{};row number {}\n", i, i);
  root_.Write("big.csv", big);
  const std::string body = Body("big.csv", 1);
  platform::http::testing::RawClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.Send(fmt::format(
      "POST /api/v1/load-data HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body)));
  // The first chunk has arrived whole: hang up.
  ASSERT_TRUE(client.ReadUntil(R"("error":""})"));
  client.Close();

  // The service stays healthy and serves the next load in full; the stream
  // that lost its client was given up (and logged so).
  EXPECT_EQ(Do(port_, "GET", "/api/health-check").status, 200);
  EXPECT_EQ(SplitChunks(Load("five.csv", 5).body).size(), 2u);
  // The abandoned stream notices the hang-up on its own worker, so its line
  // may come after the requests above were answered: wait for it, bounded.
  auto given_up = [](const std::string& out) {
    return out.find("client gone in middle of stream") != std::string::npos ||
           out.find("context canceled") != std::string::npos ||
           out.find("plugin_api Handler LoadData writeChunk failed") != std::string::npos;
  };
  std::string out = proc_.Stdout();
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !given_up(out) && std::chrono::steady_clock::now() < deadline; out = proc_.Stdout()) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(given_up(out)) << out;
}

// Entries of a /proc folder of the service (its threads, its descriptors).
std::size_t CountEntries(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Clients that shut down their sending side right after the request (as
// `nc -N` does) get whole answers: the descriptor, the columns and a whole
// load, every time.
TEST_F(LoadData, HalfClosedClientsGetWholeAnswers) {
  auto request = [](std::string_view method, std::string_view target, std::string_view body) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\n\r\n{}",
                       method, target, body.size(), body);
  };
  const struct {
    const char* name;
    std::string bytes;
    std::string expect;  // in the body
    std::size_t chunks;  // of a load, else 0
  } cases[] = {
      {"info", request("GET", "/api/v1/info", ""), R"("plugin_name":"r7-office")", 0},
      {"get-columns", request("POST", "/api/v1/get-columns", Body("five.csv", 0)), R"("Name":"id")", 0},
      {"load-data", request("POST", "/api/v1/load-data", Body("five.csv", 2)), R"("1":"e")", 3},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(fmt::format("{} try {}", c.name, i));
      platform::http::testing::RawClient client("127.0.0.1", port_);
      ASSERT_TRUE(client.Send(c.bytes));
      client.ShutdownWrite();
      auto r = client.ReadResponse();
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(r.complete);
      EXPECT_NE(r.body.find(c.expect), std::string::npos) << r.body;
      if (c.chunks) EXPECT_EQ(SplitChunks(r.body).size(), c.chunks);
    }
  }
}

// Hundreds of clients that stall in the middle of a request hold no worker:
// a health check and a load are answered at once meanwhile, and the
// service's threads and descriptors are back where they were once they left.
TEST_F(LoadData, StalledClientsHoldNoWorker) {
  // The threads and descriptors of a warm service: after a health check
  // and a load.
  ASSERT_EQ(Do(port_, "GET", "/api/health-check").status, 200);
  ASSERT_EQ(SplitChunks(Load("five.csv", 5).body).size(), 2u);
  const std::string task = fmt::format("/proc/{}/task", proc_.pid());
  const std::string fds = fmt::format("/proc/{}/fd", proc_.pid());
  const std::size_t threads0 = CountEntries(task), fds0 = CountEntries(fds);
  {
    std::vector<std::unique_ptr<platform::http::testing::RawClient>> stalled;
    for (int i = 0; i < 600; ++i) {
      stalled.push_back(std::make_unique<platform::http::testing::RawClient>("127.0.0.1", port_));
      ASSERT_TRUE(stalled.back()->Send(
          "POST /api/v1/load-data HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{"));
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Do(port_, "GET", "/api/health-check").status, 200);
    EXPECT_EQ(SplitChunks(Load("five.csv", 5).body).size(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_LE(CountEntries(task), threads0 + 4);
  }
  // The clients are gone: their connections close.
  std::size_t threads = 0, open = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    threads = CountEntries(task);
    open = CountEntries(fds);
    if (threads <= threads0 && open <= fds0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(threads, threads0);
  EXPECT_LE(open, fds0);
}

// A termination signal in the middle of loads: a stream under way ends
// with whole chunks and without the last chunk of the body, a load waiting
// on a download that never comes is given up, and the service exits in
// good time.
TEST_F(LoadData, TerminationCutsStreamsOffAndTheServiceExits) {
  std::string big = "id;text\n";
  for (int i = 0; i < 200000; ++i) big += fmt::format("{};row number {}\n", i, i);
  root_.Write("big.csv", big);
  auto post = [this](platform::http::testing::RawClient& client, std::string_view file) {
    const std::string body = Body(file, 1);
    return client.Send(fmt::format(
        "POST /api/v1/load-data HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body));
  };
  platform::http::testing::RawClient streaming("127.0.0.1", port_);
  ASSERT_TRUE(post(streaming, "big.csv"));
  ASSERT_TRUE(streaming.ReadUntil(R"("error":""})"));

  r7_.SetFaults({.download = {.hang = true}});
  platform::http::testing::RawClient waiting("127.0.0.1", port_);
  ASSERT_TRUE(post(waiting, "five.csv"));
  ASSERT_TRUE(waiting.ReadUntil("\r\n\r\n"));  // the stream is open
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       r7_.Requests(fakes::R7Call::kDownload).size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(r7_.Requests(fakes::R7Call::kDownload).size(), 2u);

  const auto start = std::chrono::steady_clock::now();
  proc_.Signal(SIGTERM);
  for (auto* client : {&streaming, &waiting}) {
    auto r = client->ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(client->WaitClosed());
  }
  EXPECT_EQ(proc_.Wait(), 0) << proc_.Stdout() << proc_.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace e2e
