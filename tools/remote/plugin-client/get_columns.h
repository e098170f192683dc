#pragma once

// Request and response of get-columns: the columns of a dataset.

#include <optional>
#include <tuple>
#include <vector>

#include "platform/json/encode.h"
#include "tools/types/column.h"
#include "tools/types/dataset.h"
#include "tools/types/field_value.h"

namespace tools::plugin_client {

struct GetColumnsRequest {
  types::FieldValues ConnectFields;
  types::FieldValues QueryFields;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("connect_fields", &GetColumnsRequest::ConnectFields),
                           Field("query_fields", &GetColumnsRequest::QueryFields));
  }
};

struct GetColumnsResponse {
  std::optional<std::vector<types::ColumnInfo>> Columns;
  // How a later load of this dataset counts its progress; null when it does not say.
  std::optional<types::ProgressType> ProgressType;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("columns", &GetColumnsResponse::Columns),
                           Field("progress_type", &GetColumnsResponse::ProgressType));
  }
};

}  // namespace tools::plugin_client
