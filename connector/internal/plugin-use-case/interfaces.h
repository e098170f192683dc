#pragma once

// The use-case side of the plugin protocol. Every connector implements
// Interface; each optional capability is a further interface that adds its
// operations, and a connector offers a capability exactly when its use case
// also derives from that interface. Handlers check with Offers<T>() before
// they read a request body.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connector/internal/plugin-use-case/export_records.h"
#include "platform/context/context.h"
#include "platform/errors/error.h"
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
// task closes both when it ends; at most one error is ever sent. A load may
// also offer `spent`: the writer hands back there, without waiting, the row
// lists it has written, so that the reader reuses their storage and frees
// them on its own thread. It may be null, and nothing need take from it.
struct LoadStreams {
  std::shared_ptr<platform::Channel<pc::DataChunk>> data;
  std::shared_ptr<platform::Channel<platform::Error>> errors;
  std::shared_ptr<platform::Channel<tools::types::DataType>> spent;
};

// How many rows, at most, wait in the data queue of a load for the writer.
// Small chunks pass through a queue of this many rows, so that the reader
// runs ahead while the writer sends what is ready in one write, and neither
// wakes the other for each chunk; a larger chunk, up to kQueuedChunkRows
// rows, waits alone, so that the reader fills the next one while the writer
// sends it, and neither waits for the other at each chunk. Chunks beyond
// that are handed over directly: their rows are memory enough. Either way a
// client that stops reading stops the reader within kQueuedChunkRows rows
// and one chunk.
inline constexpr std::int64_t kQueuedRows = 256;
inline constexpr std::int64_t kQueuedChunkRows = 4096;

// The capacity, in chunks, of the data queue of a load of `limit` rows per
// chunk (0 or less: one row each): 1 above kQueuedRows, 0 (a direct
// hand-over) above kQueuedChunkRows.
inline std::size_t LoadQueueCapacity(std::int64_t limit) {
  if (limit > kQueuedChunkRows) return 0;
  return static_cast<std::size_t>(std::max<std::int64_t>(kQueuedRows / std::max<std::int64_t>(limit, 1), 1));
}

// The queues of a new load of `limit` rows per chunk: the data queue as
// above, an error queue that holds nothing (the failure is the last thing a
// load sends), and room to hand back every row list that can be in flight:
// those in the data queue, the one being written, the one being handed
// over and the one the reader is filling, since the reader takes a list back
// only when it has used up the rows of the one before.
inline LoadStreams NewLoadStreams(std::int64_t limit) {
  const std::size_t capacity = LoadQueueCapacity(limit);
  return {std::make_shared<platform::Channel<pc::DataChunk>>(capacity),
          std::make_shared<platform::Channel<platform::Error>>(),
          std::make_shared<platform::Channel<tools::types::DataType>>(capacity + 3)};
}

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
