#include "connector/api/http/export-api/handler.h"

#include <optional>
#include <utility>
#include <vector>

#include "connector/api/http/export-api/combined_error.h"
#include "connector/api/http/export-api/rows_reader.h"
#include "platform/errors/crash.h"
#include "platform/json/bind.h"
#include "platform/json/stream_reader.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/server-errors/service_error.h"

namespace export_api {
namespace {

namespace puc = plugin_use_case;
namespace se = tools::server_errors;
using platform::http::RequestContext;

// The piece of an exported file copied and flushed to the client at a time.
constexpr std::size_t kCopyPiece = 32 * 1024;

// The request body, or no bytes for a request without one.
platform::io::Reader& BodyOf(const platform::http::Request& request) {
  static platform::io::StringReader* const kEmpty = new platform::io::StringReader("");
  return request.body ? static_cast<platform::io::Reader&>(*request.body) : *kEmpty;
}

// The body of an export request: the column list, then the rows. Owns the
// decoder the row reader uses, so it must outlive that reader. The body is
// read with a context of its own, so that stopping the row reader also ends
// a read that waits for the client. Not thread-safe; owned by the request's
// handler.
class ExportBody {
 public:
  explicit ExportBody(const RequestContext& c) : ExportBody(c, platform::WithCancel(c.ctx())) {}
  ~ExportBody() { stop_(); }
  ExportBody(const ExportBody&) = delete;
  ExportBody& operator=(const ExportBody&) = delete;

  // The column list, the first value of the body, in body order. Fails with
  // a "bad request" ServiceError "invalid json format" when the value is
  // missing, malformed or not a list of column objects.
  platform::Result<std::vector<puc::ColumnInfo>> Columns() {
    std::vector<ColumnsInfo> wire;
    if (platform::Error err = platform::json::Decode(read_ctx_, decoder_, &wire)) {
      return platform::Fail(se::NewServiceError(
          {se::ErrBadRequest, "Bad request", "invalid json format", 400, err, std::nullopt}));
    }
    std::vector<puc::ColumnInfo> columns;
    columns.reserve(wire.size());
    for (auto& column : wire) {
      columns.push_back({std::move(column.Names), std::move(column.Types)});
    }
    return columns;
  }

  // Starts reading the rows that follow the column list.
  RowsReader Rows() { return getRowsChan(read_ctx_, stop_, decoder_); }

 private:
  ExportBody(const RequestContext& c, std::pair<platform::Context, platform::CancelFunc> read)
      : read_ctx_(std::move(read.first)),
        stop_(std::move(read.second)),
        decoder_(BodyOf(c.request)) {}

  const platform::Context read_ctx_;
  const platform::CancelFunc stop_;
  platform::json::StreamReader decoder_;
};

void closeStream(const RequestContext& c, puc::ByteStream& stream) {
  if (platform::Error err = stream.Close()) {
    tools::logging::System().ErrorfWithCtx(c.ctx(), "plugin_api Export Close failed: {}", err);
  }
}

// Copies stream to the answer piece by piece, flushing each piece.
platform::Error copyStream(const platform::Context& ctx, platform::http::ResponseWriter& writer,
                           puc::ByteStream& stream) {
  // The header goes out first; a flushed answer is sent in chunks.
  if (platform::Error err = writer.Flush()) return err;
  std::vector<char> piece(kCopyPiece);
  while (true) {
    auto n = stream.Read(ctx, piece);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (platform::Error err = writer.Write(std::string_view(piece.data(), *n))) return err;
    if (platform::Error err = writer.Flush()) return err;
  }
}

platform::Error archiveNotFound(const platform::Error& err) {
  return se::NewServiceError({se::ErrBadRequest, "Bad request",
                              "archive with provided id not exist or in use", 400, err.Cause(),
                              std::nullopt});
}

}  // namespace

Handler::Handler(std::shared_ptr<const rest_service::Service> rest_service,
                 std::shared_ptr<const plugin_use_case::Interface> use_case)
    : rest_service_(platform::MustNotBeNil(rest_service, "export_api NewHandler rest_service")),
      use_case_(platform::MustNotBeNil(use_case, "export_api NewHandler use_case")) {}

std::shared_ptr<const Handler> NewHandler(
    std::shared_ptr<const rest_service::Service> rest_service,
    std::shared_ptr<const plugin_use_case::Interface> use_case) {
  return std::make_shared<const Handler>(std::move(rest_service), std::move(use_case));
}

const puc::ExporterInterface* Handler::exporter(RequestContext& c) const {
  const auto* exporter = puc::Offers<puc::ExporterInterface>(*use_case_);
  if (!exporter) c.AbortWithStatus(501);
  return exporter;
}

void Handler::Export(RequestContext& c) const {
  const auto* exporter = this->exporter(c);
  if (!exporter) return;

  ExportBody body(c);
  auto columns = body.Columns();
  if (!columns) return rest_service_->ResponseError(c, columns.error());
  RowsReader rows = body.Rows();
  auto stream = exporter->Export(c.ctx(), {std::move(*columns), rows.Rows()});
  platform::Error reader_err = rows.Finish();

  if (!stream) return answerExportError(c, Combine(stream.error(), reader_err), false);
  if (reader_err) {
    // The file was made from part of the rows only: drop it.
    closeStream(c, **stream);
    return answerExportError(c, reader_err, false);
  }
  sendStream(c, **stream);
}

void Handler::CreateArchive(RequestContext& c) const {
  const auto* exporter = this->exporter(c);
  if (!exporter) return;

  auto id = exporter->CreateArchive(c.ctx());
  if (!id) return rest_service_->ResponseError(c, id.error());
  c.Abort();
  c.JSON(200, CreateArchiveResponse{std::move(*id)});
}

void Handler::ExportToArchive(RequestContext& c) const {
  const auto* exporter = this->exporter(c);
  if (!exporter) return;

  ExportToArchiveURI uri;
  if (platform::Error err = rest_service_->BindUri(c, &uri)) {
    return rest_service_->ResponseError(c, err);
  }
  ExportBody body(c);
  auto columns = body.Columns();
  if (!columns) return rest_service_->ResponseError(c, columns.error());
  RowsReader rows = body.Rows();
  platform::Error export_err = exporter->ExportToArchive(
      c.ctx(), {uri.ArchiveID, uri.NewPageName}, {std::move(*columns), rows.Rows()});
  platform::Error reader_err = rows.Finish();

  if (platform::Error err = Combine(export_err, reader_err)) {
    return answerExportError(c, err, true);
  }
  c.Abort();
  c.Status(200);
}

void Handler::DownloadArchive(RequestContext& c) const {
  const auto* exporter = this->exporter(c);
  if (!exporter) return;

  ArchiveIDUri uri;
  if (platform::Error err = rest_service_->BindUri(c, &uri)) {
    return rest_service_->ResponseError(c, err);
  }
  auto stream = exporter->DownloadArchive(c.ctx(), uri.ArchiveID);
  if (!stream) {
    if (Contains(stream.error(), puc::ErrArchiveNotExistOrInUse)) {
      return rest_service_->ResponseError(c, archiveNotFound(stream.error()));
    }
    return rest_service_->ResponseError(c, stream.error());
  }
  sendStream(c, **stream);
}

void Handler::answerExportError(RequestContext& c, const platform::Error& err,
                                bool archive) const {
  if (archive && Contains(err, puc::ErrArchiveNotExistOrInUse)) {
    return rest_service_->ResponseError(c, archiveNotFound(err));
  }
  if (platform::Error mismatch = FindWithPayload<puc::ColumnNumberMismatchError>(err)) {
    return rest_service_->ResponseError(
        c, se::NewServiceError({se::ErrBadRequest, "Bad request",
                                "num of expected and actual columns mismatch", 400, mismatch,
                                std::nullopt}));
  }
  rest_service_->ResponseError(c, err);
}

void Handler::sendStream(RequestContext& c, puc::ByteStream& stream) const {
  // The server writes the framing headers itself: an answer whose header is
  // flushed before its body goes out with Transfer-Encoding chunked, and the
  // connection stays open unless the server has to close it.
  c.writer.Header().Set("Content-Type", "application/octet-stream");
  c.writer.Header().Set("Cache-Control", "no-cache");
  c.Status(200);
  if (platform::Error err = copyStream(c.ctx(), c.writer, stream)) {
    tools::logging::System().ErrorfWithCtx(c.ctx(), "plugin_api Export Copy failed: {}", err);
    // The client must not take the part it got for the whole file.
    c.writer.AbortResponse();
  }
  closeStream(c, stream);
}

}  // namespace export_api
