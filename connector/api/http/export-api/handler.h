#pragma once

// The export and archive endpoints of the plugin protocol. They serve a
// connector whose use case offers plugin_use_case::ExporterInterface; for any
// other connector each answers 501 with an empty body before it reads the
// request. One Handler is shared by all requests; safe for concurrent use.

#include <memory>
#include <string>

#include "connector/internal/plugin-use-case/interfaces.h"
#include "connector/internal/tools/rest-service/rest_service.h"
#include "platform/http/router.h"
#include "platform/json/encode.h"

namespace export_api {

// One column of an export body's column list.
struct ColumnsInfo {
  std::string Names;
  std::string Types;
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("name", &ColumnsInfo::Names),
                           Field("column_type", &ColumnsInfo::Types));
  }
};

struct CreateArchiveResponse {
  std::string ID;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("id", &CreateArchiveResponse::ID));
  }
};

// The archive of /archive/:id/... routes.
struct ArchiveIDUri {
  std::string ArchiveID;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        platform::json::Field("id", &ArchiveIDUri::ArchiveID).Binding("required,gt=0"));
  }
};

// The archive and the new page of /archive/:id/:page_name/export.
struct ExportToArchiveURI : ArchiveIDUri {
  std::string NewPageName;
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("id", &ExportToArchiveURI::ArchiveID).Binding("required,gt=0"),
                           Field("page_name", &ExportToArchiveURI::NewPageName)
                               .Binding("required,gt=0"));
  }
};

class Handler {
 public:
  // Neither argument may be null.
  Handler(std::shared_ptr<const rest_service::Service> rest_service,
          std::shared_ptr<const plugin_use_case::Interface> use_case);

  // POST /api/v1/export. The body is the column list, then the rows, as JSON
  // values one after another. Answers 200 with the exported file as an
  // octet stream.
  void Export(platform::http::RequestContext& c) const;
  // POST /api/v1/archive. Answers 200 with {"id": the new archive's id}.
  void CreateArchive(platform::http::RequestContext& c) const;
  // POST /api/v1/archive/:id/:page_name/export. The body as for Export; the
  // rows become page :page_name of archive :id. Answers 200 with no body.
  void ExportToArchive(platform::http::RequestContext& c) const;
  // POST /api/v1/archive/:id/download. Answers 200 with the archive as an
  // octet stream.
  void DownloadArchive(platform::http::RequestContext& c) const;

 private:
  // The exporter of the use case; when there is none, answers 501 with an
  // empty body, stops the chain and returns nullptr.
  const plugin_use_case::ExporterInterface* exporter(platform::http::RequestContext& c) const;
  // Answers an export's error; the archive answer only when `archive`.
  void answerExportError(platform::http::RequestContext& c, const platform::Error& err,
                         bool archive) const;
  // Answers 200 with stream's bytes, then closes the stream.
  void sendStream(platform::http::RequestContext& c, plugin_use_case::ByteStream& stream) const;

  const std::shared_ptr<const rest_service::Service> rest_service_;
  const std::shared_ptr<const plugin_use_case::Interface> use_case_;
};

std::shared_ptr<const Handler> NewHandler(
    std::shared_ptr<const rest_service::Service> rest_service,
    std::shared_ptr<const plugin_use_case::Interface> use_case);

}  // namespace export_api
