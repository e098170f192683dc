/*
 * Asks for one page of rows and carries the answer as JSON. In both records JsonFields ties each
 * member to its wire name, and the same list serves encoding and binding; members are written in
 * the order listed there.
 */
#pragma once

// Request and response of get-rows: a page of a table's rows.

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json/encode.h"
#include "tools/types/data_type.h"
#include "tools/types/dataset.h"
#include "tools/types/field_value.h"

namespace tools::plugin_client {

struct GetRowsRequest {
  types::FieldValues ConnectFields;
  types::FieldValues QueryFields;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
  std::string OrderBy;
  // Starts at zero, which is written as 0. Binding takes only numbers that fit eight signed bits:
  // 300 gives an error.
  types::SortOrder SortOrder{};

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("connect_fields", &GetRowsRequest::ConnectFields),
                           Field("query_fields", &GetRowsRequest::QueryFields),
                           Field("limit", &GetRowsRequest::Limit),
                           Field("offset", &GetRowsRequest::Offset),
                           Field("order_by", &GetRowsRequest::OrderBy),
                           Field("sort_order", &GetRowsRequest::SortOrder));
  }
};

struct GetRowsResponse {
  // Rows that were not set are written as null, while a present but empty set is written as [].
  types::DataType Rows;
  std::int64_t Total = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("rows", &GetRowsResponse::Rows),
                           Field("total", &GetRowsResponse::Total));
  }
};

}  // namespace tools::plugin_client
