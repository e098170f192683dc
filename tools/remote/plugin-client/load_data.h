#pragma once

// Request of load-data and the chunks of its row stream.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/encode.h"
#include "tools/types/column.h"
#include "tools/types/data_type.h"
#include "tools/types/field_value.h"

namespace tools::plugin_client {

struct LoadDataRequest {
  types::FieldValues ConnectFields;
  types::FieldValues QueryFields;
  // The columns as the platform keeps them, with their types.
  std::optional<std::vector<types::ColumnInfo>> Columns;
  // The number of rows per chunk.
  std::int64_t Limit = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("connect_fields", &LoadDataRequest::ConnectFields),
                           Field("query_fields", &LoadDataRequest::QueryFields),
                           Field("columns", &LoadDataRequest::Columns),
                           Field("limit", &LoadDataRequest::Limit));
  }
};

// One piece of the row stream. Progress and Total count in the unit that the
// get-columns answer announced (0 when the reader does not count); Complete
// marks the last piece. The one piece that reports a failure has Data
// absent, Progress and Total 0, Complete false and the failure in Error.
struct DataChunk {
  types::DataType Data;
  std::int64_t Progress = 0;
  std::int64_t Total = 0;
  bool Complete = false;
  std::string Error;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("data", &DataChunk::Data), Field("progress", &DataChunk::Progress),
                           Field("total", &DataChunk::Total),
                           Field("complete", &DataChunk::Complete),
                           Field("error", &DataChunk::Error));
  }
};

}  // namespace tools::plugin_client
