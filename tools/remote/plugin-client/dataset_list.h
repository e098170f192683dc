#pragma once

// Request and response of the dataset list. The request's member names are
// camel case, unlike those of every other request.

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/json/encode.h"
#include "tools/types/dataset.h"
#include "tools/types/field_value.h"

namespace tools::plugin_client {

struct DatasetListRequest {
  types::FieldValues ConnectFields;
  types::FieldValues QueryFields;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("connectFields", &DatasetListRequest::ConnectFields),
                           Field("queryFields", &DatasetListRequest::QueryFields));
  }
};

struct DatasetListResponse {
  std::optional<std::vector<types::ResultDatasetList>> Rows;
  std::int64_t Total = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("rows", &DatasetListResponse::Rows),
                           Field("total", &DatasetListResponse::Total));
  }
};

}  // namespace tools::plugin_client
