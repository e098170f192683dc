// End-to-end tests of a CSV download streamed through the built binary: the
// service holds no file, so its memory stays flat whatever the file's size,
// and a transfer cut mid-way ends the stream with an error chunk naming the
// cause after the rows already sent.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/config/testing/temp_dir.h"
#include "platform/http/testing/raw_client.h"
#include "tests/e2e/service_process.h"
#include "tests/fakes/r7_document_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

std::int64_t StatusBytes(pid_t pid, std::string_view key) {
  const long kib = StatusKiB(pid, key);
  return kib < 0 ? -1 : std::int64_t{kib} * 1024;
}

// Starts the peak resident size (VmHWM) of pid anew from its current size.
bool ResetPeak(pid_t pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The CSV files served, made up as they are downloaded: a header and one
// row pattern (a quoted field with the delimiter in it, Cyrillic text)
// repeated.
fakes::R7GeneratedFile MadeCSV(std::string title, std::uint64_t rows) {
  return {.title = std::move(title),
          .head = "id;name;date;amount;text\n",
          .repeat = "1234567;\"Иванов; Пётр\";2024-01-15;12345.67;обычный текст поля\n",
          .count = rows};
}

class LoadStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r7_.Start().has_value());
    port_ = proc_.Serve();
    ASSERT_NE(port_, 0) << proc_.Stdout() << proc_.Stderr();
  }

  // A load-data request on a fresh connection; the answer is read by the caller.
  std::unique_ptr<platform::http::testing::RawClient> Post(std::string_view file, std::int64_t limit) const {
    const std::string body = fmt::format(
        R"({{"connect_fields":[{{"name":"address","value":"{}"}},{{"name":"login","value":"ivan"}},)"
        R"({{"name":"password","value":"pw"}}],"query_fields":[{{"name":"id","value":"{}"}}],)"
        R"("columns":null,"limit":{}}})",
        r7_.base_url(), fakes::R7DocumentServer::IdOf(file), limit);
    auto client = std::make_unique<platform::http::testing::RawClient>("127.0.0.1", port_);
    EXPECT_TRUE(client->Send(fmt::format(
        "POST /api/v1/load-data HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body)));
    return client;
  }

  platform::config::testing::TempDir root_;
  fakes::R7DocumentServer r7_{{.root = root_.path(), .login = "ivan", .password = "pw"}};
  ServiceProcess proc_;
  std::uint16_t port_ = 0;
};

// The rows before the cut reach the client; then one error chunk whose
// text is the transport's failure, and no complete chunk.
TEST_F(LoadStream, TransferCutMidWayEndsWithAnErrorChunkNamingTheCause) {
  const auto file = MadeCSV("cut.csv", 100000);
  r7_.AddGeneratedFile(file);
  const std::int64_t cut = 3 * kMiB + 17;  // in the middle of a row
  r7_.SetFaults({.cut_download_after = cut});

  auto client = Post("cut.csv", 1000);
  auto r = client->ReadResponse(60s);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  const std::string error_chunk = fmt::format(
      R"({{"data":null,"progress":0,"total":0,"complete":false,"error":"Get \"{}/filehandler.ashx\": )"
      R"(transfer closed with {} bytes remaining to read"}})",
      r7_.base_url(), file.Size() - static_cast<std::uint64_t>(cut));
  ASSERT_TRUE(r.body.ends_with(error_chunk)) << r.body.substr(r.body.size() - std::min<std::size_t>(r.body.size(), 400));
  // Whole chunks of 1000 rows came first, as far as the bytes went.
  const std::string data = r.body.substr(0, r.body.size() - error_chunk.size());
  std::size_t rows = 0;
  for (std::size_t at = data.find("{\"0\":"); at != std::string::npos; at = data.find("{\"0\":", at + 1)) ++rows;
  const std::size_t rows_before_cut = (cut - file.head.size()) / file.repeat.size();
  EXPECT_GT(rows, 0u);
  EXPECT_EQ(rows % 1000, 0u);
  EXPECT_LE(rows, rows_before_cut);
  EXPECT_EQ(data.find(R"("complete":true)"), std::string::npos);
  // The log has the whole wrapped text.
  EXPECT_NE(proc_.Stdout().find("module_use_case useCase readAndSend Read failed: "), std::string::npos);
}

// A document server that stalls mid-way holds a load only as long as its
// context lasts: on a termination signal the read of the download ends, the
// stream is cut off, and the service (which waits for its loads to end)
// exits in good time instead of waiting for the stall limit.
TEST_F(LoadStream, StalledDownloadEndsWithTheContext) {
  r7_.AddGeneratedFile(MadeCSV("stalled.csv", 100'000));
  r7_.SetFaults({.stall_download_after = kMiB});
  auto client = Post("stalled.csv", 1);
  // The rows of the last bytes before the stall arrive (their chunks carry
  // the progress of every byte sent); then the load waits on the download.
  ASSERT_TRUE(client->ReadUntil(fmt::format(R"("progress":{},)", kMiB), 20s));
  EXPECT_EQ(r7_.DownloadedBytes(), static_cast<std::uint64_t>(kMiB));
  std::this_thread::sleep_for(200ms);  // the rows left in the reader's buffer go out

  const auto start = std::chrono::steady_clock::now();
  proc_.Signal(SIGTERM);
  auto r = client->ReadResponse(20s);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(proc_.Wait(), 0) << proc_.Stdout() << proc_.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A client that stops reading stops the download: the service buffers no
// more than its socket buffers and one chunk hold, and the load finishes
// whole once the client reads again.
TEST_F(LoadStream, SlowClientSlowsTheDownload) {
  const auto file = MadeCSV("paused.csv", 3'000'000);  // 252 MiB
  r7_.AddGeneratedFile(file);
  auto client = Post("paused.csv", 1000);
  ASSERT_TRUE(client->ReadUntil(R"("error":""})"));
  // The client reads nothing more: the download runs until every buffer on
  // the way is full, then waits.
  std::uint64_t before = 0, after = r7_.DownloadedBytes();
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       before != after && std::chrono::steady_clock::now() < deadline;) {
    before = after;
    std::this_thread::sleep_for(500ms);
    after = r7_.DownloadedBytes();
  }
  EXPECT_EQ(before, after) << "the download did not stop";
  EXPECT_LT(after, static_cast<std::uint64_t>(48 * kMiB));
  std::cout << "download held at " << after / kMiB << " MiB of " << file.Size() / kMiB << " MiB while the client paused\n";

  std::string tail;
  ASSERT_TRUE(client->Stream(
      [&](std::string_view piece) {
        tail.append(piece);
        if (tail.size() > 2 * kMiB) tail.erase(0, tail.size() - 1024);
        return !tail.ends_with("\r\n0\r\n\r\n");
      },
      60s));
  EXPECT_NE(tail.find(fmt::format(R"("progress":{0},"total":{0},"complete":true,"error":""}})", file.Size())),
            std::string::npos)
      << tail.substr(tail.size() - std::min<std::size_t>(tail.size(), 300));
  EXPECT_EQ(r7_.DownloadedBytes(), file.Size());
}

// A CSV file of about 2 GB, made up by the document server as it is sent,
// loads whole while the service's resident size stays within 64 MiB of its
// idle size.
TEST_F(LoadStream, LargeCsvLoadKeepsPeakMemoryFlat) {
  const auto file = MadeCSV("large.csv", 24'400'000);  // 2.0 GiB
  r7_.AddGeneratedFile(file);
  r7_.AddGeneratedFile(MadeCSV("small.csv", 10));
  // Warm: the threads, pools and connections of a load exist.
  auto warm = Post("small.csv", 1000)->ReadResponse();
  ASSERT_EQ(warm.status, 200);
  ASSERT_NE(warm.body.find(R"("complete":true)"), std::string::npos) << warm.body;

  const pid_t pid = proc_.pid();
  const std::int64_t idle = StatusBytes(pid, "VmRSS");
  ASSERT_GT(idle, 0);
  const bool peak_from_now = ResetPeak(pid);
  std::int64_t sampled_peak = idle;

  const auto start = std::chrono::steady_clock::now();
  auto client = Post("large.csv", 1000);
  // The answer's head, then the body read and dropped as it comes; only its
  // end is kept, to find the last chunk.
  ASSERT_TRUE(client->ReadUntil("\r\n\r\n", 30s));
  std::string tail;
  std::uint64_t received = 0;
  auto next_sample = std::chrono::steady_clock::now();
  const bool ended = client->Stream(
      [&](std::string_view piece) {
        received += piece.size();
        tail.append(piece);
        if (tail.size() > 4 * kMiB) tail.erase(0, tail.size() - kMiB);
        if (std::chrono::steady_clock::now() >= next_sample) {
          sampled_peak = std::max(sampled_peak, StatusBytes(pid, "VmRSS"));
          next_sample += 100ms;
        }
        return !tail.ends_with("\r\n0\r\n\r\n");
      },
      60s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ended) << "the stream did not end; received " << received << " bytes";

  // The last chunk: every byte read, complete.
  static const std::regex last(R"re("progress":(\d+),"total":(\d+),"complete":true,"error":""\}\r\n0\r\n\r\n$)re");
  const std::string end = tail.substr(tail.size() - std::min<std::size_t>(tail.size(), 300));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(end, m, last)) << end;
  EXPECT_EQ(std::stoull(m[1].str()), file.Size());
  EXPECT_EQ(std::stoull(m[2].str()), file.Size());
  EXPECT_EQ(tail.find(R"("complete":false,"error":")" "E"), std::string::npos);

  const std::int64_t peak = peak_from_now ? StatusBytes(pid, "VmHWM") : sampled_peak;
  std::cout << fmt::format(
      "CSV of {} MiB loaded in {:.1f} s ({} MiB of answer): idle RSS {} MiB, peak RSS {} MiB ({}), "
      "RSS after {} MiB\n",
      file.Size() / kMiB, std::chrono::duration<double>(took).count(), received / kMiB, idle / kMiB,
      peak / kMiB, peak_from_now ? "VmHWM" : "sampled", StatusBytes(pid, "VmRSS") / kMiB);
  EXPECT_LE(peak - idle, 64 * kMiB) << "idle " << idle << ", peak " << peak;
}

}  // namespace
}  // namespace e2e
