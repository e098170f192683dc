#pragma once

// The use-case side of the plugin protocol. Every connector implements
// Interface; each optional capability is a further interface that adds its
// operations, and a connector offers a capability exactly when its use case
// also derives from that interface. Handlers check with Offers<T>() before
// they read a request body.

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/io/reader.h"
#include "platform/json/value.h"
#include "platform/sync/channel.h"
#include "tools/remote/plugin-client/aggregate.h"
#include "tools/remote/plugin-client/connect.h"
#include "tools/remote/plugin-client/dataset_list.h"
#include "tools/remote/plugin-client/dataset_table.h"
#include "tools/remote/plugin-client/dsn.h"
#include "tools/remote/plugin-client/get_columns.h"
#include "tools/remote/plugin-client/get_rows.h"
#include "tools/remote/plugin-client/info_response.h"
#include "tools/remote/plugin-client/load_data.h"
#include "tools/remote/plugin-client/table_list.h"

namespace plugin_use_case {

namespace pc = tools::plugin_client;

// The two queues of a load: chunks of rows, and the load's failure. The load
// task closes both when it ends; at most one error is ever sent.
struct LoadStreams {
  std::shared_ptr<platform::Channel<pc::DataChunk>> data;
  std::shared_ptr<platform::Channel<platform::Error>> errors;
};

// What every connector offers. Implementations are shared by all requests
// and must be safe for concurrent use.
class Interface {
 public:
  virtual ~Interface() = default;
  // Logs in with the request's connection fields; empty on success.
  virtual platform::Error CheckConnection(const platform::Context& ctx,
                                          const pc::ConnectRequest& req) const = 0;
  // The columns of the chosen dataset with their detected types.
  virtual platform::Result<pc::GetColumnsResponse> GetColumns(
      const platform::Context& ctx, const pc::GetColumnsRequest& req) const = 0;
  // The connector's self-description. Never fails.
  virtual pc::InfoResponse Info(const platform::Context& ctx) const = 0;
  // Starts loading the rows of the chosen dataset; the rows arrive on the
  // returned queues until ctx ends.
  virtual LoadStreams LoadData(const platform::Context& ctx, const pc::LoadDataRequest& req) const = 0;
};

// Listing of datasets (folders and files).
class ApiInterfaceList {
 public:
  virtual ~ApiInterfaceList() = default;
  virtual platform::Result<pc::DatasetListResponse> DatasetList(
      const platform::Context& ctx, const pc::DatasetListRequest& req) const = 0;
};

// A table view of a dataset.
class ApiInterfaceTable {
 public:
  virtual ~ApiInterfaceTable() = default;
  virtual platform::Result<pc::DatasetTableResponse> DatasetTable(
      const platform::Context& ctx, const pc::DatasetTableRequest& req) const = 0;
};

// Paged reading of rows.
class TabularSourceInterface {
 public:
  virtual ~TabularSourceInterface() = default;
  virtual platform::Result<pc::GetRowsResponse> GetRows(const platform::Context& ctx,
                                                        const pc::GetRowsRequest& req) const = 0;
};

// Database operations.
class DatabaseInterface {
 public:
  virtual ~DatabaseInterface() = default;
  virtual platform::Result<pc::GetAggregateResponse> Aggregate(
      const platform::Context& ctx, const pc::GetAggregateRequest& req) const = 0;
  virtual std::vector<std::string> AggregateFuncsImplemented() const = 0;
  virtual platform::Result<pc::CountAggregateResponse> CountAggregate(
      const platform::Context& ctx, const pc::CountAggregateRequest& req) const = 0;
  virtual pc::GetDSNResponse GetDsn(const pc::GetDSNRequest& req) const = 0;
  virtual platform::Result<pc::TableListResponse> TableList(const pc::TableListRequest& req) const = 0;
};

// ---- Export.

// A readable byte stream that its receiver reads and then closes exactly
// once. Not thread-safe; owned by one task.
using ByteStream = platform::io::ReadCloser;

// One column of an export, as the platform sent it.
struct ColumnInfo {
  std::string Name;
  std::string ColumnType;
};

// One row of an export: the values in column order, of any JSON kind;
// numbers are 64-bit floats.
using Row = std::vector<platform::json::Value>;

// The receiving side of an export's rows: the exporter can take rows but not
// send them or close the queue. Safe for concurrent use.
class RowsQueue {
 public:
  explicit RowsQueue(std::shared_ptr<platform::Channel<Row>> rows) : rows_(std::move(rows)) {}
  // The next row, in body order; nullopt after the last row. Fails with
  // ctx.Err() when ctx ends first.
  platform::Result<std::optional<Row>> Receive(const platform::Context& ctx) const {
    return rows_->Receive(ctx);
  }

 private:
  std::shared_ptr<platform::Channel<Row>> rows_;
};

struct ExportParams {
  std::vector<ColumnInfo> ColumnsInfo;  // in the order of the values in each row
  RowsQueue RowsChan;                   // closed after the last row
};

struct ArchiveParams {
  std::string ID;           // the archive
  std::string NewPageName;  // the page the rows go to
};

// Payload of the error an exporter returns for a row whose number of values
// differs from the number of columns; found with platform::As.
struct ColumnNumberMismatchError {
  int NumOfColumnsExpected = 0;
  int NumOfColumnsActual = 0;
};

// "got row with <actual> columns, but expected <expected>", carrying the payload.
inline platform::Error NewColumnNumberMismatchError(int expected, int actual) {
  return platform::Error::WithPayload(
      fmt::format("got row with {} columns, but expected {}", actual, expected),
      ColumnNumberMismatchError{expected, actual});
}

// The archive is unknown or another export is writing it. Returned as it is
// or wrapped; compare with platform::Is.
inline const platform::Error ErrArchiveNotExistOrInUse =
    platform::Error::New("archive not exist or in use");

// Export of rows into a file or into a page of an archive the connector keeps.
class ExporterInterface {
 public:
  virtual ~ExporterInterface() = default;
  // Creates an empty archive and returns its id.
  virtual platform::Result<std::string> CreateArchive(const platform::Context& ctx) const = 0;
  // The archive's file, never null; the caller owns the stream and closes
  // it. Fails with ErrArchiveNotExistOrInUse (possibly wrapped) for an
  // unknown or busy id.
  virtual platform::Result<std::unique_ptr<ByteStream>> DownloadArchive(
      const platform::Context& ctx, const std::string& id) const = 0;
  // Writes the rows of params into a new file and returns it, never null;
  // the caller owns the stream and closes it. A row with the wrong number of
  // values fails with a ColumnNumberMismatchError. The exporter may stop
  // reading the rows early; the rest are then dropped.
  virtual platform::Result<std::unique_ptr<ByteStream>> Export(const platform::Context& ctx,
                                                               ExportParams params) const = 0;
  // Adds the rows of export_params as a new page of the archive. Fails as
  // DownloadArchive and Export do.
  virtual platform::Error ExportToArchive(const platform::Context& ctx,
                                          const ArchiveParams& archive,
                                          ExportParams export_params) const = 0;
};

// The capability T of use_case, or nullptr when the connector lacks it.
template <class T>
const T* Offers(const Interface& use_case) {
  return dynamic_cast<const T*>(&use_case);
}

}  // namespace plugin_use_case
