#pragma once

// Request and response of the dataset table: a table's columns with their
// labels and its rows as free-form objects (no retry for floats JSON cannot
// express: such a float makes the answer fail to encode).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/encode.h"
#include "tools/types/descriptor.h"
#include "tools/types/field_value.h"

namespace tools::plugin_client {

struct DatasetTableRequest {
  types::FieldValues ConnectFields;
  types::FieldValues QueryFields;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("connect_fields", &DatasetTableRequest::ConnectFields),
                           Field("query_fields", &DatasetTableRequest::QueryFields));
  }
};

struct TableColumn {
  std::string Key;
  std::optional<std::vector<types::LabelLanguage>> Labels;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("key", &TableColumn::Key), Field("labels", &TableColumn::Labels));
  }
};

struct DatasetTableResponse {
  std::optional<std::vector<TableColumn>> Columns;
  std::optional<std::vector<platform::json::AnyObject>> Rows;
  std::int64_t Total = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("columns", &DatasetTableResponse::Columns),
                           Field("rows", &DatasetTableResponse::Rows),
                           Field("total", &DatasetTableResponse::Total));
  }
};

}  // namespace tools::plugin_client
