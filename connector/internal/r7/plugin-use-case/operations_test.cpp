#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "connector/internal/r7/plugin-use-case/use_case.h"
#include "platform/config/testing/temp_dir.h"
#include "platform/sync/select.h"
#include "platform/sync/task_group.h"
#include "tests/fakes/r7_document_server.h"

namespace r7::plugin_use_case {
namespace {

namespace pc = tools::plugin_client;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A document server holding two folders and files of several kinds, and a
// use case over the real file service and HTTP client.
class UseCaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() + "/Sub");
    std::filesystem::create_directory(dir_.path() + "/Отчёты за год");
    dir_.Write("a.csv", "x\n1\n");
    dir_.Write("b.XLSX", "not a workbook");
    dir_.Write("c.docx", "docx");
    dir_.Write("d.txt", "y\n2\n");
    dir_.Write("Продажи.csv", "z\n3\n");
    ASSERT_TRUE(server_.Start().has_value());
    // The address as a user may type it: no scheme, a trailing slash.
    address_ = server_.base_url().substr(std::string("http://").size()) + "/";
  }

  tools::types::FieldValues Connect(std::string password = "pw") const {
    return std::vector<tools::types::FieldValue>{
        {"address", address_, {}}, {"login", "ivan", {}}, {"password", password, {}}};
  }
  static tools::types::FieldValues Query(std::vector<tools::types::FieldValue> fields) {
    return fields;
  }
  std::vector<std::string> Names(const pc::DatasetListResponse& r) const {
    std::vector<std::string> names;
    for (const auto& row : *r.Rows) names.push_back(row.Name + (row.Next ? "/" : ""));
    return names;
  }

  platform::config::testing::TempDir dir_;
  fakes::R7DocumentServer server_{{.root = dir_.path(), .login = "ivan", .password = "pw"}};
  std::string address_;
  std::unique_ptr<tools::remote::HTTPClientService> http_ = tools::remote::NewHTTPClientService();
  UseCase uc_{plugin_service::NewService(*http_)};
  platform::Context ctx_ = platform::Background();
};

TEST_F(UseCaseTest, CheckConnection) {
  EXPECT_FALSE(uc_.CheckConnection(ctx_, {Connect()}));
  EXPECT_EQ(uc_.CheckConnection(ctx_, {Connect("wrong")}).Text(),
            "plugin_use_case useCase CheckConnection CheckConnection failed: r7_client client "
            "CheckConnection getToken failed: r7_client client getToken response failed: "
            "getToken return status code: 401 Unauthorized");
}

TEST_F(UseCaseTest, DatasetListFoldersFirstThenKnownFiles) {
  auto got = uc_.DatasetList(ctx_, {Connect(), Query({})});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(server_.Requests(fakes::R7Call::kList)[0].path, "/api/2.0/files/@common");
  auto names = Names(*got);
  // Folders, then the .csv, .XLSX and .txt files in the server's order.
  ASSERT_EQ(names.size(), 6u);
  EXPECT_THAT(std::vector(names.begin(), names.begin() + 2),
              ::testing::UnorderedElementsAre("Sub/", "Отчёты за год/"));
  EXPECT_THAT(std::vector(names.begin() + 2, names.end()),
              ::testing::UnorderedElementsAre("a.csv", "b.XLSX", "d.txt", "Продажи.csv"));
  EXPECT_EQ(got->Total, 7);  // what the server said, the .docx included
  EXPECT_EQ((*got->Rows)[0].Id,
            std::to_string(fakes::R7DocumentServer::IdOf(names[0].substr(0, names[0].size() - 1))));
}

TEST_F(UseCaseTest, DatasetListSearchIgnoresLetterCaseCyrillicIncluded) {
  struct Case {
    const char* search;
    std::vector<std::string> want;
  } const cases[] = {
      {"ОТЧЁТЫ ЗА", {"Отчёты за год/"}},
      {"пРОДАЖИ", {"Продажи.csv"}},
      {"A.CSV", {"a.csv"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    auto got = uc_.DatasetList(ctx_, {Connect(), Query({{"search", c.search, {}}})});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_TRUE(got->Rows.has_value());  // an empty list, never null
    EXPECT_EQ(Names(*got), c.want);
    EXPECT_EQ(got->Total, 7);
  }
}

TEST_F(UseCaseTest, DatasetListPassesPagingAndWrapsFailures) {
  ASSERT_TRUE(uc_.DatasetList(ctx_, {Connect(), Query({{"offset", "1", {}}, {"limit", "2", {}}})}));
  auto list = server_.Requests(fakes::R7Call::kList)[0];
  EXPECT_EQ(list.Query("startIndex"), "1");
  EXPECT_EQ(list.Query("count"), "2");
  EXPECT_EQ(list.Query("sortBy"), "title");
  EXPECT_EQ(list.Query("sortOrder"), "ascending");

  auto failed = uc_.DatasetList(ctx_, {Connect("wrong"), Query({})});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(),
              ::testing::StartsWith("plugin_use_case useCase DatasetList ListDir failed: "));
}

TEST_F(UseCaseTest, GetColumnsGoesByTheDownloadedNameCaseSensitively) {
  auto columns = [&](std::string_view name) {
    auto id = std::to_string(fakes::R7DocumentServer::IdOf(name));
    return uc_.GetColumns(ctx_, {Connect(), Query({{"id", id, {}}})});
  };
  // The name ends in ".XLSX", which is not ".xlsx": the CSV reader reads
  // it, as one column named by its only line.
  auto got = columns("b.XLSX");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Columns->size(), 1u);
  EXPECT_EQ((*got->Columns)[0].Name, "not a workbook");
  got = columns("Продажи.csv");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got->Columns)[0].Name, "z");
  EXPECT_EQ((*got->Columns)[0].Type, "int64");
  got = columns("missing.csv");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(),
              ::testing::StartsWith("plugin_use_case useCase GetColumns GetFile failed: "));
}

TEST_F(UseCaseTest, LoadOfAFileThatCannotBeDownloadedSendsOnlyTheError) {
  auto [ctx, cancel] = platform::WithTimeout(ctx_, 10s);
  auto streams = uc_.LoadData(ctx, {Connect(), Query({{"id", "12345", {}}}), std::nullopt, 100});
  auto err = streams.errors->Receive(ctx);
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(err->has_value());
  EXPECT_THAT((*err)->Text(), ::testing::StartsWith("plugin_use_case useCase read GetFile failed: "));
  auto chunk = streams.data->Receive(ctx);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_FALSE(chunk->has_value());  // closed without a chunk
  cancel();
}

TEST_F(UseCaseTest, LoadOfACSVFileStreamsItsRows) {
  auto [ctx, cancel] = platform::WithTimeout(ctx_, 10s);
  auto id = std::to_string(fakes::R7DocumentServer::IdOf("d.txt"));
  auto streams = uc_.LoadData(ctx, {Connect(), Query({{"id", id, {}}}), std::nullopt, 1});
  std::vector<pc::DataChunk> chunks;
  while (true) {
    auto chunk = streams.data->Receive(ctx);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().Text();
    if (!chunk->has_value()) break;
    chunks.push_back(std::move(**chunk));
  }
  ASSERT_EQ(chunks.size(), 2u);  // the row, then the final chunk
  EXPECT_EQ(chunks[0].Data.DecodedRows()[0], (tools::types::Row{{"0", std::string("2")}}));
  EXPECT_FALSE(chunks[0].Complete);
  EXPECT_TRUE(chunks[1].Complete);
  EXPECT_EQ(chunks[1].Progress, 4);
  EXPECT_EQ(chunks[1].Total, 4);
  cancel();
}

TEST_F(UseCaseTest, LoadTaskStopsWhenNobodyReads) {
  auto [ctx, cancel] = platform::WithCancel(ctx_);
  auto streams = uc_.LoadData(ctx, {Connect(), Query({{"id", "12345", {}}}), std::nullopt, 100});
  // Nobody takes the error; once the request ends the task gives up and
  // closes its queues.
  cancel();
  auto [wait, stop] = platform::WithTimeout(platform::Background(), 10s);
  auto chunk = streams.data->Receive(wait);
  stop();
  ASSERT_TRUE(chunk.has_value()) << chunk.error().Text();
  EXPECT_FALSE(chunk->has_value());
}

// A client that stops reading stops the reader: small chunks wait in a
// queue of a bounded number of rows, a larger one waits alone (with the next
// one in the reader's hand), the largest are handed over one at a time, and
// the load does not read on meanwhile.
TEST_F(UseCaseTest, LoadRunsABoundedNumberOfRowsAheadOfItsReader) {
  std::string rows = "n;text\n";
  for (int i = 0; i < 100000; ++i) rows += std::to_string(i) + ";row\n";
  dir_.Write("many.csv", rows);
  const auto id = std::to_string(fakes::R7DocumentServer::IdOf("many.csv"));
  const struct {
    std::int64_t limit;
    std::size_t queued;  // chunks
    std::size_t capacity;  // of the data queue
  } cases[] = {{0, 256, 256}, {1, 256, 256}, {3, 85, 85}, {256, 1, 1}, {1000, 1, 1}, {5000, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ASSERT_EQ(::plugin_use_case::LoadQueueCapacity(c.limit), c.capacity);
    auto [ctx, cancel] = platform::WithTimeout(ctx_, 10s);
    auto streams = uc_.LoadData(ctx, {Connect(), Query({{"id", id, {}}}), std::nullopt, c.limit});
    while (streams.data->Len() < c.queued && !ctx.Done()) std::this_thread::sleep_for(1ms);
    // Time for the reader to run on, if it did.
    std::this_thread::sleep_for(100ms);
    std::vector<pc::DataChunk> chunks;
    EXPECT_EQ(streams.data->TryReceiveSome(chunks, 100000), c.queued);
    ASSERT_FALSE(chunks.empty());
    EXPECT_FALSE(chunks.back().Complete);
    EXPECT_LT(chunks.back().Progress, chunks.back().Total / 4);
    cancel();
  }
}

// A file service whose readers throw, as a library or an allocation might.
class ThrowingService final : public plugin_service::Interface {
 public:
  explicit ThrowingService(std::shared_ptr<plugin_service::Interface> real)
      : real_(std::move(real)) {}
  // The loads run on the real service's group and use this one: they end first.
  ~ThrowingService() override { (void)real_->Shutdown(platform::Background()); }
  std::unique_ptr<r7_client::Interface> GetPluginClient(
      const std::vector<tools::types::FieldValue>& fields) const override {
    return real_->GetPluginClient(fields);
  }
  platform::Result<pc::GetColumnsResponse> GetColumnsCSV(
      const platform::Context&, plugin_service::FileParams) const override {
    throw std::bad_alloc();
  }
  platform::Result<pc::GetColumnsResponse> GetColumnsXLSX(
      const platform::Context&, plugin_service::FileParams) const override {
    throw std::bad_alloc();
  }
  void ReadCSV(const platform::Context&, plugin_service::FileParams,
               plugin_service::ResParams) const override {
    throw std::bad_alloc();
  }
  void ReadXLSX(const platform::Context&, plugin_service::FileParams,
                plugin_service::ResParams) const override {
    throw std::runtime_error("workbook library failed");
  }
  platform::Error StartLoad(const platform::Context& ctx,
                            std::function<void(const platform::Context&)> task) const override {
    return real_->StartLoad(ctx, std::move(task));
  }
  platform::Error Shutdown(const platform::Context& ctx) override { return real_->Shutdown(ctx); }

 private:
  std::shared_ptr<plugin_service::Interface> real_;
};

TEST_F(UseCaseTest, ExceptionInTheLoadTaskBecomesTheLoadError) {
  UseCase uc(std::make_shared<ThrowingService>(plugin_service::NewService(*http_)));
  auto [ctx, cancel] = platform::WithTimeout(ctx_, 10s);
  auto streams = uc.LoadData(
      ctx, {Connect(), Query({{"id", std::to_string(fakes::R7DocumentServer::IdOf("a.csv")), {}}}),
            std::nullopt, 100});
  std::optional<pc::DataChunk> chunk;
  std::optional<platform::Error> failure;
  auto which = platform::Select(ctx, platform::Recv(*streams.data, chunk),
                                platform::Recv(*streams.errors, failure));
  ASSERT_TRUE(which.has_value()) << which.error().Text();
  ASSERT_EQ(*which, 1u);
  ASSERT_TRUE(failure.has_value());
  const auto* panic = platform::As<platform::Panic>(*failure);
  ASSERT_NE(panic, nullptr) << failure->Text();
  EXPECT_EQ(panic->what, "std::bad_alloc");
  // Then both queues close: the task has ended.
  auto end = streams.data->Receive(ctx);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  cancel();
}

// Loads belong to the file service: when it goes (the service shutting
// down), a load in progress, here waiting on a download that never comes,
// is cancelled and joined within the bound, and nothing of it runs on.
TEST_F(UseCaseTest, TearingDownTheServiceCancelsAndJoinsItsLoads) {
  server_.SetFaults({.download = {.hang = true}});
  std::optional<UseCase> uc(std::in_place, plugin_service::NewService(*http_));
  auto streams = uc->LoadData(
      ctx_, {Connect(), Query({{"id", std::to_string(fakes::R7DocumentServer::IdOf("a.csv")), {}}}),
             std::nullopt, 100});
  // Wait until the load is blocked on its download.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server_.Requests(fakes::R7Call::kDownload).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    (void)platform::Background().WaitFor(5ms);
  }
  ASSERT_EQ(server_.Requests(fakes::R7Call::kDownload).size(), 1u);

  const auto start = std::chrono::steady_clock::now();
  uc.reset();  // the last owner of the service
  EXPECT_LT(std::chrono::steady_clock::now() - start, plugin_service::kLoadStopLimit);
  // The task has ended: its queues are closed (the error it may have sent
  // found its context ended and was never delivered).
  EXPECT_FALSE(streams.errors->TryReceive().has_value());
  auto chunk = streams.data->Receive(ctx_);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_FALSE(chunk->has_value());
}

TEST_F(UseCaseTest, LoadsStartedAfterShutdownEndAtOnce) {
  auto service = plugin_service::NewService(*http_);
  UseCase uc(service);
  ASSERT_FALSE(service->Shutdown(ctx_));
  auto [ctx, cancel] = platform::WithTimeout(ctx_, 10s);
  auto id = std::to_string(fakes::R7DocumentServer::IdOf("d.txt"));
  auto streams = uc.LoadData(ctx, {Connect(), Query({{"id", id, {}}}), std::nullopt, 1});
  // No row: the task's context is done from the start, so nothing is sent.
  auto chunk = streams.data->Receive(ctx);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().Text();
  EXPECT_FALSE(chunk->has_value());
  EXPECT_TRUE(server_.Requests(fakes::R7Call::kDownload).empty());
  cancel();
}

}  // namespace
}  // namespace r7::plugin_use_case
