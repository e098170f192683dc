/*
 * Runs the XLSX column detection and the XLSX load directly on a workbook from memory or disk, and
 * measures what the load yields. A download is a function that opens a new body, so one workbook
 * can be read many times. The load has two threads: a task produces chunks and closes the queues,
 * while the caller encodes each chunk and adds up the figures. The caller empties the data queue
 * first and only then looks for an error.
 */
#include "bench/xlsx_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "connector/internal/r7/plugin-service/xlsx_reader.h"
#include "platform/http/body.h"
#include "platform/json/encode.h"

namespace bench {
namespace {

// Opens a new body on every call, because a body is used up by reading; parameters from one run
// cannot serve another.
plugin_service::FileParams Params(const Download& file) {
  plugin_service::FileParams p;
  p.File.Reader = file.open();
  p.File.FileName = "big.xlsx";
  p.File.FileLength = file.length;
  return p;
}

// A file read from the disk piece by piece.
class FileBody final : public platform::http::Body {
 public:
  // A constructor cannot return an error, so a failed open leaves a negative descriptor and the
  // first read reports it.
  explicit FileBody(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

 protected:
  platform::Result<std::size_t> DoRead(const platform::Context&, std::span<char> out) override {
    if (fd_ < 0) return platform::Fail(platform::Error::New("cannot open the workbook file"));
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0) return platform::Fail(platform::Errorf("read: errno {}", errno));
    // At the end of the file read gives 0, which is passed on as a successful result of zero
    // bytes.
    return static_cast<std::size_t>(n);
  }
  platform::Error DoClose() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close do nothing, and makes a read after closing fail instead of using a
    // descriptor number that may by then belong to another file.
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Download BytesDownload(std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  // The function shares ownership of the bytes, so it can still open bodies after this call has
  // returned and in every copy of the download.
  return {[shared] { return platform::http::NewBytesBody(*shared); }, static_cast<std::int64_t>(shared->size())};
}

Download FileDownload(const std::string& path) {
  struct stat st {};
  // The length is -1 when the file cannot be examined; the error itself shows up on reading.
  const std::int64_t length = ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  return {[path] { return std::unique_ptr<platform::http::Body>(new FileBody(path)); }, length};
}

platform::Result<std::vector<tools::types::ColumnInfo>> XlsxColumns(const Download& file) {
  TRY_ASSIGN(auto response, plugin_service::GetColumnsXLSX(platform::Background(), Params(file)),
             "get-columns failed");
  return response.Columns.value_or(std::vector<tools::types::ColumnInfo>{});
}

platform::Result<LoadStats> XlsxLoad(const Download& file, std::vector<tools::types::ColumnInfo> columns,
                                     std::int64_t limit) {
  namespace pc = tools::plugin_client;
  auto params = Params(file);
  params.Columns = std::move(columns);
  params.Limit = limit;
  // The error queue has one place, so the task can leave an error and go on to close the data
  // queue. This thread reads errors only after the data has ended, so without that place both
  // could wait for each other.
  plugin_service::ResParams res{std::make_shared<platform::Channel<pc::DataChunk>>(),
                                std::make_shared<platform::Channel<platform::Error>>(1)};
  const auto ctx = platform::Background();
  // Declared after ctx and res, which it uses by reference: the thread is joined on destruction,
  // before either of them goes away.
  std::jthread task([&ctx, &res, params = std::move(params)]() mutable {
    plugin_service::ReadXLSX(ctx, std::move(params), res);
    // Closing the data queue ends the caller's loop; closing the error queue then lets its last
    // Receive return when there was no error.
    res.DataChan->Close();
    res.ErrorChan->Close();
  });
  LoadStats stats;
  std::string out;  // reused, as the handler's buffer is
  for (;;) {
    auto chunk = res.DataChan->Receive(ctx);
    if (!chunk) return platform::Fail(chunk.error());
    // An empty value means that the queue is closed and drained, which is the normal end.
    if (!*chunk) break;
    out.clear();
    platform::json::Writer w(&out);
    platform::json::Write(w, **chunk);
    if (stats.chunks == 0) stats.first_chunk = out;
    stats.rows += static_cast<std::int64_t>((*chunk)->Data.size());
    stats.chunks += 1;
    stats.json_bytes += static_cast<std::int64_t>(out.size());
  }
  if (auto err = res.ErrorChan->Receive(ctx); err && *err) return platform::Fail(**err);
  return stats;
}

}  // namespace bench
