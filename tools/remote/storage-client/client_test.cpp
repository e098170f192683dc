/*
 * Runs the storage client against a storage fake over loopback HTTP and compares what a call
 * returned with the requests, files and checksums the fake recorded. The fixture joins the two
 * through a resolver factory whose lookups answer url_, so a test steers the client by assigning
 * url_ and reads the resolver's lookups, attempts and errors to see how retries went. Uploads draw
 * on a reader that makes up its bytes and sums them as it goes, and that sum is matched with the
 * fake's. The fake's files and injected status last from one call to the next, so the order of
 * calls within a test matters.
 */
#include "tools/remote/storage-client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/http/client.h"
#include "platform/io/reader.h"
#include "platform/testing/sanitizer.h"
#include "tests/fakes/storage_server.h"
#include "tools/authentication/authentication.h"
#include "tools/remote/storage-client/testing/retrying_resolver.h"

namespace tools::remote::storage_client {
namespace {

using platform::Background;
using platform::Context;
using platform::Error;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file of `size` bytes made up as it is read, never held whole; reads
// fail with `fail` once `fail_after` bytes were handed out.
class GeneratedReader final : public platform::io::Reader {
 public:
  // An empty Error tests false in Read, so with the default fail the reader never fails, whatever
  // fail_after is.
  explicit GeneratedReader(std::uint64_t size, Error fail = {},
                           std::uint64_t fail_after = UINT64_MAX)
      : size_(size), fail_(std::move(fail)), fail_after_(fail_after) {}

  // At the end of the file n comes out as 0, and that is returned as a success. The failure is
  // checked before a read begins, so a read that crosses the limit is still handed out whole: with
  // fail_after 10 and an 8-byte buffer, two reads give 16 bytes and the third fails.
  platform::Result<std::size_t> Read(const Context&, std::span<char> out) override {
    if (fail_ && at_ >= fail_after_) return platform::Fail(fail_);
    // The minimum is taken in 64 bits and is never above out.size(), so the cast back to size_t
    // loses nothing.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - at_));
    for (std::size_t i = 0; i < n; ++i) out[i] = Byte(at_ + i);
    // The previous sum is passed in as the starting value, so the result covers the file from its
    // first byte and not just this buffer.
    checksum_ = fakes::StorageChecksum(std::string_view(out.data(), n), checksum_);
    at_ += n;
    return n;
  }
  // The checksum of what was read so far.
  std::uint64_t checksum() const { return checksum_; }

 private:
  // Depends on the offset alone, so the content is the same however the reads are cut. The product
  // repeats after 256 bytes; the shifted term adds one more for each 8 KiB block, so neighbouring
  // blocks differ: offset 0 gives 0, offset 8192 gives 0 + 1 = 1.
  static char Byte(std::uint64_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xFF); }

  const std::uint64_t size_;
  const Error fail_;
  const std::uint64_t fail_after_;
  // Bytes handed out so far, which is also the offset of the next one. It never passes size_,
  // which keeps the unsigned size_ - at_ from wrapping round.
  std::uint64_t at_ = 0;
  // Starts as the sum of no bytes, so it is a valid value to continue from on the first read.
  std::uint64_t checksum_ = fakes::StorageChecksum({});
};

// The error of r; empty on success.
template <class T>
Error ErrorOf(const platform::Result<T>& r) {
  // Dropping the value lets operations with different result types share one
  // std::function<Error()> in the case tables.
  return r ? Error() : r.error();
}

// A value from /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(std::string_view key) {
  // Scans for the line "<key>:" and parses what follows. In "VmRSS:   1234 kB" stol skips the
  // blanks and stops at the unit, giving 1234. The colon test keeps a key from matching a longer
  // name that begins with it, and the size test keeps the index in range.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  // No such line, or no such file. The memory test rejects this value by requiring its baseline to
  // be above 0.
  return -1;
}

// A storage fake on loopback, a client of it for the module "analytics",
// and a resolver whose lookups answer `url_` (the fake unless changed).
class StorageClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/storage_client_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so tmpl has to be a writable array and
    // is copied into root_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    storage_ = std::make_unique<fakes::StorageServer>(fakes::StorageServerOptions{.root = root_});
    ASSERT_TRUE(storage_->Start());
    url_ = storage_->base_url();
    http_ = NewHTTPClientService();
    client_ = NewClient(
        *http_,
        [this](std::string_view name, const tools::Logger&) {
          resolved_name_ = std::string(name);
          // The lambda reads url_ at each lookup rather than copying it now, so a test can still
          // redirect the client after SetUp.
          auto r = std::make_unique<testing::RetryingResolver>([this] { return url_; });
          // Ownership leaves with the returned pointer. resolver_ merely observes, so a test that
          // replaces client_ must have its factory set resolver_ again.
          resolver_ = r.get();
          return r;
        },
        "analytics");
  }
  void TearDown() override {
    // The server stops first, so that it is not serving from a directory that is being removed.
    storage_->Stop();
    std::filesystem::remove_all(root_);
  }

  // A base URL on which nothing listens.
  std::string RefusingURL() {
    // Starting a second fake and stopping it yields a well-formed address whose listener is gone,
    // so connections to it are refused.
    fakes::StorageServer gone({.root = root_});
    EXPECT_TRUE(gone.Start());
    std::string url = gone.base_url();
    gone.Stop();
    return url;
  }

  std::filesystem::path root_;
  std::unique_ptr<fakes::StorageServer> storage_;
  std::string url_;
  // Declared before client_, and so destroyed after it: the client calls through this service and
  // must not outlive it.
  std::unique_ptr<HTTPClientService> http_;
  std::string resolved_name_;
  testing::RetryingResolver* resolver_ = nullptr;
  std::unique_ptr<Interface> client_;
};

// Every operation: its method, the target as the module receives it, whether
// it identifies the caller, and the answer it decodes.
TEST_F(StorageClientTest, EveryOperationSendsItsRequestAndReadsItsAnswer) {
  // Already set here, because NewClient calls the resolver factory while it builds the client in
  // SetUp.
  EXPECT_EQ(resolved_name_, "file-storage");
  storage_->AddFile("dir/my file.csv", "a,b\n1,2\n");
  storage_->AddFile("static/logo 1.png", "PNG", /*is_static=*/true);
  const auto ctx = tools::authentication::WithAuthenticationInfo(
      Background(), {.Id = 7, .Username = "ivan", .Shared = false});
  const std::string auth = tools::authentication::ToBase64({7, "ivan", false});

  struct Case {
    std::string name, method, target;
    std::function<Error()> call;
  };
  std::string downloaded;
  // Expects the 8 bytes of the CSV file added above, then drains and closes the body. A failed
  // read puts its error text into downloaded, so the comparison after the loop shows the cause.
  auto download = [&](platform::Result<Download> r) {
    if (!r) return r.error();
    EXPECT_EQ(r->Length, 8);
    auto all = platform::io::ReadAll(Background(), *r->Body);
    EXPECT_FALSE(r->Body->Close());
    downloaded = all ? *all : all.error().Text();
    return Error();
  };
  // The cases share one stored file and run in this order, so Delete has to stay behind the
  // operations that need the file.
  const Case cases[] = {
      {"GetFileInfo", "GET", "/api/module/v1/storage-meta/dir/my%20file.csv",
       [&] {
         auto r = client_->GetFileInfo(ctx, "dir/my file.csv");
         if (r) {
           EXPECT_EQ(r->RelativePath, "dir/my file.csv");
           EXPECT_EQ(r->Name, "my file.csv");
           EXPECT_EQ(r->OriginalName, "my file.csv");
           EXPECT_FALSE(r->IsTemporary);
           EXPECT_THAT(r->CreateDate, ::testing::MatchesRegex("....-..-..T..:..:..Z"));
         }
         return ErrorOf(r);
       }},
      {"GetFromStorage", "GET", "/api/module/v1/storage/dir/my%20file.csv?zip=false",
       [&] { return download(client_->GetFromStorage(ctx, "dir/my file.csv", false)); }},
      {"GetFromStatic zip", "GET", "/api/module/v1/static/static/logo%201.png?zip=true",
       [&] {
         // The file's own path begins with "static/", which follows the route's "static/" and
         // doubles it in the target. The zip flag is checked through the URL; the fake still
         // declares the 3 bytes of "PNG".
         auto r = client_->GetFromStatic(ctx, "static/logo 1.png", true);
         if (r) EXPECT_EQ(r->Length, 3);
         return r ? Error() : r.error();
       }},
      {"GetFromStatic", "GET", "/api/module/v1/static/static/logo%201.png?zip=false",
       [&] {
         auto r = client_->GetFromStatic(ctx, "static/logo 1.png", false);
         return r ? Error() : r.error();
       }},
      {"MakeTmp", "POST", "/api/module/v1/storage/make-temporary/dir/my%20file.csv",
       [&] { return client_->MakeTmp(ctx, "dir/my file.csv", 60'000'000'000); }},
      {"MakePermanent", "POST", "/api/module/v1/storage/make-permanent/dir/my%20file.csv",
       [&] { return client_->MakePermanent(ctx, "dir/my file.csv"); }},
      {"SaveFileToBucket", "POST", "/api/module/v1/storage/save-to-bucket/dir/my%20file.csv",
       [&] { return ErrorOf(client_->SaveFileToBucket(ctx, "dir/my file.csv")); }},
      {"UnpackZip", "POST", "/api/module/v1/storage/unpack/dir/my%20file.csv",
       [&] { return ErrorOf(client_->UnpackZip(ctx, "dir/my file.csv")); }},
      {"MoveToStaticStorage", "POST", "/api/module/v1/storage/move-to-static/dir/my%20file.csv",
       [&] {
         // The braces fill the relative path, the bucket and the file name in that order, as the
         // JSON body checked below shows.
         auto r = client_->MoveToStaticStorage(ctx, {"dir/my file.csv", "reports", "q1.csv"});
         if (r) EXPECT_EQ(r->BucketName, "reports");
         return ErrorOf(r);
       }},
      {"Delete", "DELETE", "/api/module/v1/storage/dir/my%20file.csv",
       [&] { return client_->Delete(ctx, "dir/my file.csv"); }},
      {"HealthCheck", "GET", "/api/health-check", [&] { return client_->HealthCheck(ctx); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that requests[0] is this call's own and a count of 1 also proves
    // that nothing was retried.
    storage_->ClearRequests();
    Error err = c.call();
    // An ASSERT ends the whole test here, which suits cases that build on the state left by
    // earlier ones.
    ASSERT_FALSE(err) << err.Text();
    auto requests = storage_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].target, c.target);
    const bool identifies = c.name != "HealthCheck";
    EXPECT_EQ(requests[0].headers.Has("Module-Name"), identifies);
    EXPECT_EQ(requests[0].headers.Has("Authentication"), identifies);
    if (identifies) {
      EXPECT_EQ(requests[0].headers.Get("Module-Name"), "analytics");
      EXPECT_EQ(requests[0].headers.Get("Authentication"), auth);
    }
    if (c.name == "MakeTmp") {
      EXPECT_EQ(requests[0].body, R"({"TimeToLiveNanoseconds":60000000000})");
      EXPECT_EQ(requests[0].headers.Get("Content-Type"), "application/json; charset=utf-8");
    }
    if (c.name == "MoveToStaticStorage") {
      EXPECT_EQ(requests[0].body,
                R"({"relative_static_path":"dir/my file.csv","bucket_name":"reports","file_name":"q1.csv"})");
      EXPECT_EQ(requests[0].headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(downloaded, "a,b\n1,2\n");
  EXPECT_FALSE(storage_->File("dir/my file.csv"));  // deleted last
  EXPECT_EQ(resolver_->lookups(), 1);               // the URL was looked up once
}

TEST_F(StorageClientTest, PathsAreEscapedWithTheirSlashesKept) {
  // A "%" is itself encoded, so a path is taken as raw text and never as already escaped. Text
  // outside ASCII is encoded byte by byte from its UTF-8 form: the first Cyrillic letter becomes
  // the two groups %D0%BE.
  struct Case {
    std::string_view in, want;
  } cases[] = {{"a/b c.txt", "a/b%20c.txt"},
               {"q?x#y%z", "q%3Fx%23y%25z"},
               {"отчёт.csv", "%D0%BE%D1%82%D1%87%D1%91%D1%82.csv"},
               {"keep-._~$&+,:;=@", "keep-._~$&+,:;=@"},
               {"quote\"back\\", "quote%22back%5C"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePath(c.in), c.want);
  }
}

TEST_F(StorageClientTest, BaseQueryIsKeptAndItsZipReplaced) {
  // Of this base URL the path is dropped and the tenant parameter survives, while zip=maybe gives
  // way to the call's own zip=true instead of standing beside it.
  url_ = storage_->base_url() + "/ignored/path?tenant=a&zip=maybe";
  storage_->AddFile("f", "x");
  auto r = client_->GetFromStorage(Background(), "f", true);
  ASSERT_TRUE(r) << r.error().Text();
  auto requests = storage_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/module/v1/storage/f?tenant=a&zip=true");
}

TEST_F(StorageClientTest, MissingDownloadIsFileNotFoundWithoutRetry) {
  auto r = client_->GetFromStorage(Background(), "nothing/here.csv", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::Is(r.error(), ErrFileNotFound));
  // The sentinel's text follows the resolver's prefix directly, without the "response failed:
  // status code" part that other statuses get.
  EXPECT_EQ(r.error().Text(),
            "tools storage_client client Get Do failed: tools discovery_client DiscoveryWrapper "
            "Do failed: attempts ended: file not found");
  // One request and one lookup: a 404 is an answer, so it causes neither another attempt nor a
  // refresh of the URL.
  EXPECT_EQ(storage_->Requests().size(), 1u);
  EXPECT_EQ(resolver_->lookups(), 1);
}

TEST_F(StorageClientTest, BadStatusIsFinalAndComposed) {
  storage_->SetStatus(500);
  auto info = client_->GetFileInfo(Background(), "a.csv");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(),
            "tools storage_client client GetFileInfo Do failed: tools discovery_client "
            "DiscoveryWrapper Do failed: attempts ended: tools storage_client client GetFileInfo "
            "response failed: status code 500 Internal Server Error - response injected status");
  EXPECT_EQ(storage_->Requests().size(), 1u);
  EXPECT_EQ(resolver_->lookups(), 1);

  // A download's body is not read on failure: the response part is empty.
  storage_->SetStatus(404);
  auto stat = client_->GetFromStatic(Background(), "a.csv", false);
  ASSERT_FALSE(stat);
  // The special meaning of 404 belongs to GetFromStorage; for static files it stays an ordinary
  // bad status.
  EXPECT_FALSE(platform::Is(stat.error(), ErrFileNotFound));
  EXPECT_EQ(stat.error().Text(),
            "tools storage_client client GetFromStatic Do failed: tools discovery_client "
            "DiscoveryWrapper Do failed: attempts ended: tools storage_client client "
            "GetFromStatic response failed: status code 404 Not Found - response ");

  // Each operation's own words.
  struct Case {
    std::string word;
    std::function<Error()> call;
  };
  const Case cases[] = {
      {"Delete", [&] { return client_->Delete(Background(), "a"); }},
      {"MakePermanent", [&] { return client_->MakePermanent(Background(), "a"); }},
      {"MakeTmp", [&] { return client_->MakeTmp(Background(), "a", 1); }},
      {"SaveFileToBucket",
       [&] { return ErrorOf(client_->SaveFileToBucket(Background(), "a")); }},
      {"UnpackZip", [&] { return ErrorOf(client_->UnpackZip(Background(), "a")); }},
      {"MoveToStaticStorage",
       [&] { return ErrorOf(client_->MoveToStaticStorage(Background(), {"a", "", ""})); }},
  };
  // The injected status holds until it is set again, so one call serves the whole table.
  storage_->SetStatus(409);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // The same word fills both places of {0}, so an operation whose outer and inner messages
    // disagree fails here.
    EXPECT_EQ(c.call().Text(),
              fmt::format("tools storage_client client {0} Do failed: tools discovery_client "
                          "DiscoveryWrapper Do failed: attempts ended: tools storage_client "
                          "client {0} response failed: status code 409 Conflict - response "
                          "injected status",
                          c.word));
  }
}

TEST_F(StorageClientTest, RefusedConnectionsAreTriedThreeTimesWithFreshURLs) {
  // Set before the first call, since the client keeps the URL it has looked up until a transport
  // failure refreshes it.
  url_ = RefusingURL();
  auto r = client_->GetFileInfo(Background(), "a.csv");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(),
              StartsWith("tools storage_client client GetFileInfo Do failed: tools "
                         "discovery_client DiscoveryWrapper Do failed: attempts ended: tools "
                         "storage_client client GetFileInfo Get failed: "));
  EXPECT_EQ(resolver_->attempts(), 3);
  // One lookup before the first attempt, then a refresh after each of the three failures, the last
  // one included: 1 + 3 = 4.
  EXPECT_EQ(resolver_->lookups(), 4);

  // A healthy module answers whatever its status; a refusing one is not healthy.
  Error refused = client_->HealthCheck(Background());
  EXPECT_THAT(refused.Text(), HasSubstr("tools storage_client client HealthCheck Get failed: "));
  EXPECT_THAT(refused.Text(), StartsWith("tools storage_client client HealthCheck Do failed: "));
  // The client still holds the refusing URL from its last refresh. The next call is therefore
  // refused once, looks up this address and gets its 503 on the second attempt.
  url_ = storage_->base_url();
  storage_->SetStatus(503);
  EXPECT_FALSE(client_->HealthCheck(Background()));
}

TEST_F(StorageClientTest, UploadsCarryTheFileNameAndOnlyPutFileIdentifiesTheCaller) {
  // Quotes and a backslash would end or distort a quoted file name in the multipart header unless
  // escaped; the original_name check below proves that they survive the trip.
  const std::string name = "q1 \"final\" \\ draft.csv";
  GeneratedReader persistent(100'000);
  auto put = client_->PutFile(Background(), {&persistent, name});
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_FALSE(put->IsTemporary);
  GeneratedReader temporary(10);
  // The inner braces are the file and its name, the outer value the time to live: 90 seconds in
  // nanoseconds.
  auto tmp = client_->PutFileTmp(Background(), {{&temporary, "t.bin"}, 90'000'000'000});
  ASSERT_TRUE(tmp) << tmp.error().Text();
  EXPECT_TRUE(tmp->IsTemporary);
  EXPECT_EQ(tmp->TimeToLiveNanoseconds, 90'000'000'000);

  auto stored = storage_->File(put->RelativePath);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->original_name, name);
  EXPECT_EQ(stored->size, 100'000u);
  EXPECT_EQ(stored->checksum, persistent.checksum());
  EXPECT_EQ(storage_->File(tmp->RelativePath)->time_to_live_nanoseconds, 90'000'000'000);

  auto requests = storage_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/module/v1/persistent-storage");
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].headers.Get("Module-Name"), "analytics");
  // The Background context carries no authentication info, yet the header is still present, so its
  // presence does not show that a caller is known.
  EXPECT_TRUE(requests[0].headers.Has("Authentication"));
  EXPECT_EQ(requests[1].target, "/api/module/v1/storage");
  EXPECT_FALSE(requests[1].headers.Has("Module-Name"));
  EXPECT_FALSE(requests[1].headers.Has("Authentication"));
  for (const auto& r : requests) {
    EXPECT_THAT(std::string(r.headers.Get("Content-Type")),
                ::testing::MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
  }
  // The header contains the boundary, so differing values show that each request draws a new one.
  EXPECT_NE(requests[0].headers.Get("Content-Type"), requests[1].headers.Get("Content-Type"));
}

TEST_F(StorageClientTest, LargeUploadStreamsWithFlatMemory) {
  constexpr std::uint64_t kSize = std::uint64_t{64} << 20;
  GeneratedReader file(kSize);
  // Peak resident memory from here on.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Taken after the peak was reset and before the upload, so that peak - before measures the
  // growth caused by PutFile.
  const long before = StatusKiB("VmRSS");
  auto r = client_->PutFile(Background(), {&file, "big.bin"});
  // Read before the checks below, so that their own allocations do not count towards the peak.
  const long peak = StatusKiB("VmHWM");
  ASSERT_TRUE(r) << r.error().Text();
  auto stored = storage_->File(r->RelativePath);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size, kSize);
  // Both sides summed the bytes as they passed, so 64 MiB are compared without either copy being
  // kept.
  EXPECT_EQ(stored->checksum, file.checksum());
  ASSERT_GT(before, 0);
  // The whole file would be 65536 KiB; buffers of the pipe, the transport
  // and the fake stay far below that (AddressSanitizer keeps freed buffers
  // in its quarantine for a while: twice the room there).
  const long bound = R7_ASAN ? 32 * 1024 : 16 * 1024;
  EXPECT_LT(peak - before, bound) << "before " << before << " KiB, peak " << peak << " KiB";
  // The file and the form's few hundred bytes around it.
  const auto body_size = storage_->Requests()[0].body_size;
  EXPECT_GT(body_size, kSize);
  EXPECT_LT(body_size, kSize + 1024);
}

TEST_F(StorageClientTest, FailedFileReadFailsTheAttemptAndIsNotResentInPart) {
  const Error broken = Error::New("disk gone");
  // 4 MiB long, failing at the first read that starts at or beyond 1 MiB, so part of the file has
  // left the reader by then.
  GeneratedReader file(4 << 20, broken, 1 << 20);
  auto r = client_->PutFile(Background(), {&file, "f.bin"});
  ASSERT_FALSE(r);
  // The first attempt fails on the read error, a transport failure; the
  // second finds the stream partly read and gives up instead of uploading
  // the rest as if it were the file.
  auto errors = resolver_->errors();
  // Two errors out of three possible attempts show that the second one was final.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0].Text(), StartsWith("tools storage_client client PutFile Put failed: "));
  // The reader's own error stays recognisable through the transport's and the client's wrapping.
  EXPECT_TRUE(platform::Is(errors[0], broken)) << errors[0].Text();
  EXPECT_THAT(r.error().Text(),
              StartsWith("tools storage_client client PutFile Do failed: tools discovery_client "
                         "DiscoveryWrapper Do failed: attempts ended: tools storage_client client "
                         "PutFile Put failed: the file stream was partly read"));
  // The first lookup and the refresh after the read error; the final failure adds none, unlike a
  // refused connection.
  EXPECT_EQ(resolver_->lookups(), 2);
  EXPECT_FALSE(storage_->File("files/1"));
}

TEST_F(StorageClientTest, RefusedUploadIsRetriedWithTheWholeFile) {
  // The first lookup names a module that refuses; the refresh finds the real one.
  const std::string refusing = RefusingURL();
  // The resolver's lambda holds this and refusing by reference, while client_ lives on until the
  // fixture is destroyed. Nothing may make the client look up a URL after the test body ends.
  int lookups = 0;
  url_ = refusing;
  // The factory runs before the assignment destroys the old client, so resolver_ moves straight to
  // the new resolver.
  client_ = NewClient(
      *http_,
      [&](std::string_view, const tools::Logger&) {
        auto r = std::make_unique<testing::RetryingResolver>(
            [&] { return ++lookups == 1 ? refusing : storage_->base_url(); });
        resolver_ = r.get();
        return r;
      },
      "analytics");
  // A refused connection takes nothing from the reader, so it still stands at byte 0 for the
  // second attempt. GeneratedReader cannot rewind, so matching size and checksum below prove the
  // file was sent once and whole.
  GeneratedReader file(3 << 20);
  auto r = client_->PutFile(Background(), {&file, "f.bin"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(resolver_->attempts(), 2);
  auto stored = storage_->File(r->RelativePath);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size, 3u << 20);
  EXPECT_EQ(stored->checksum, file.checksum());
}

}  // namespace
}  // namespace tools::remote::storage_client
