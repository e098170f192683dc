#pragma once

// The R7-Office connector's file service: turns connection fields into a
// document-server client and reads downloaded files for their columns or
// rows. Holds only a reference to the process's HTTP client service; safe
// for concurrent use.

#include <cstdint>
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
};

// "int64" and "float64" → ColumnTypeNumber, "time.time" → ColumnTypeDate,
// every other text → ColumnTypeString. No type name maps to ColumnTypeBoolean.
tools::types::ColumnType DetectBaseType(std::string_view type);

// A reader's send found the request context ended: "context done".
extern const platform::Error ErrContextDone;

// Hands chunk to the data queue of a load, waiting until the handler takes
// it. Fails with ErrContextDone when ctx has ended, before or while waiting.
platform::Error SendChunk(const platform::Context& ctx,
                          platform::Channel<tools::plugin_client::DataChunk>& queue,
                          tools::plugin_client::DataChunk chunk);

// "http://" in front of an address that does not begin with "http" (exact,
// lower case) or is shorter than 4 bytes; then one trailing "/" removed.
std::string NormalizeAddress(std::string address);

// The service over http, which must outlive it.
std::shared_ptr<const Interface> NewService(const tools::remote::HTTPClientService& http);

}  // namespace plugin_service
