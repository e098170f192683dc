#pragma once

// The R7-Office connector's file service: turns connection fields into a
// document-server client, reads downloaded files for their columns or rows,
// and runs the loads: each load is a task of the service's own task group,
// which the service cancels and joins before it goes away, so no load
// outlives the HTTP client service and logger it uses. Holds a reference to
// the process's HTTP client service, which must outlive it; safe for
// concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/r7/remote/r7-client/client.h"
#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/sync/channel.h"
#include "tools/remote/http_client_service.h"
#include "tools/remote/plugin-client/get_columns.h"
#include "tools/remote/plugin-client/load_data.h"
#include "tools/types/column.h"
#include "tools/types/field_value.h"

namespace plugin_service {

// A downloaded file and what the request says about reading it.
struct FileParams {
  r7_client::GetFileResponse File;
  std::vector<tools::types::FieldValue> QueryFields;
  std::vector<tools::types::ColumnInfo> Columns;
  std::int64_t Limit = 0;
};

// The two queues of one load.
struct ResParams {
  std::shared_ptr<platform::Channel<tools::plugin_client::DataChunk>> DataChan;
  std::shared_ptr<platform::Channel<platform::Error>> ErrorChan;
  // Row lists the writer is done with (see plugin_use_case::LoadStreams);
  // may be null.
  std::shared_ptr<platform::Channel<tools::types::DataType>> SpentChan;
};

class Interface {
 public:
  virtual ~Interface() = default;

  // A client of the server named by the "address" field (normalised by
  // NormalizeAddress) with the "login" and "password" fields.
  virtual std::unique_ptr<r7_client::Interface> GetPluginClient(
      const std::vector<tools::types::FieldValue>& connect_fields) const = 0;
  virtual platform::Result<tools::plugin_client::GetColumnsResponse> GetColumnsCSV(
      const platform::Context& ctx, FileParams params) const = 0;
  virtual platform::Result<tools::plugin_client::GetColumnsResponse> GetColumnsXLSX(
      const platform::Context& ctx, FileParams params) const = 0;
  // Send rows to res.DataChan and a failure to res.ErrorChan; every send is
  // bounded by ctx.
  virtual void ReadCSV(const platform::Context& ctx, FileParams params, ResParams res) const = 0;
  virtual void ReadXLSX(const platform::Context& ctx, FileParams params, ResParams res) const = 0;
  // The base type of a detected type name (see the free function below).
  virtual tools::types::ColumnType DetectBaseType(std::string_view type) const;

  // Runs task on a thread of the service's load group with a context that
  // ends when ctx ends or the service shuts down, whichever comes first.
  // The task reports its own failures (on its load's queues) and must not
  // throw. Fails when no thread can be started; task is not run then.
  [[nodiscard]] virtual platform::Error StartLoad(
      const platform::Context& ctx, std::function<void(const platform::Context&)> task) const = 0;
  // Cancels every load, running or started later, and waits until the
  // running ones have returned. Fails with the wrapped error of ctx when ctx
  // ends first. The destructor does the same within a fixed limit.
  [[nodiscard]] virtual platform::Error Shutdown(const platform::Context& ctx) = 0;
};

// "int64" and "float64" → ColumnTypeNumber, "time.time" → ColumnTypeDate,
// every other text → ColumnTypeString. No type name maps to ColumnTypeBoolean.
tools::types::ColumnType DetectBaseType(std::string_view type);

// A reader's send found the request context ended: "context done".
extern const platform::Error ErrContextDone;

// Hands chunk to the data queue of a load, waiting while the queue is full
// (see plugin_use_case::NewLoadStreams). Fails with ErrContextDone when ctx
// has ended, before or while waiting.
platform::Error SendChunk(const platform::Context& ctx,
                          platform::Channel<tools::plugin_client::DataChunk>& queue,
                          tools::plugin_client::DataChunk chunk);

// A list for the next chunk of a load: one the writer is done with, emptied
// (its text keeps its room, so the rows written into it cost no
// allocation), or else a new empty one.
tools::types::DataType NextList(const ResParams& res);

// "http://" in front of an address that does not begin with "http" (exact,
// lower case) or is shorter than 4 bytes; then one trailing "/" removed.
std::string NormalizeAddress(std::string address);

// How long the service's destructor waits for its cancelled loads; a load
// still running then is a task that ignores its context, and the process
// stops rather than free what the load still uses.
inline constexpr platform::Clock::duration kLoadStopLimit = std::chrono::seconds(10);

// The service over http, which must outlive it.
std::shared_ptr<Interface> NewService(const tools::remote::HTTPClientService& http);

}  // namespace plugin_service
