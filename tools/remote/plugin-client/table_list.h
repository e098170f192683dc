/*
 * Pages through a database's tables and describes each with its columns. The request carries the
 * connection fields and the page; the answer nests three records, response, table and column, each
 * listing its own JSON names in JsonFields, so the encoder can descend from one to the next.
 */
#pragma once

// Request and response of the table list (database plugins).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/encode.h"
#include "tools/types/field_value.h"

namespace tools::plugin_client {

struct TableListRequest {
  types::FieldValues ConnectFields;
  // Both page numbers are written even when zero, so an unset page reads as offset 0 and limit 0.
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("connect_fields", &TableListRequest::ConnectFields),
                           Field("offset", &TableListRequest::Offset),
                           Field("limit", &TableListRequest::Limit));
  }
};

struct TableListResponseTableColumn {
  std::string Name;
  std::string Type;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("name", &TableListResponseTableColumn::Name),
                           Field("type", &TableListResponseTableColumn::Type));
  }
};

struct TableListResponseTable {
  std::string Name;
  std::string Scheme;
  // Absent columns are written as null, which keeps them distinct from a present list without
  // entries.
  std::optional<std::vector<TableListResponseTableColumn>> Columns;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("name", &TableListResponseTable::Name),
                           Field("scheme", &TableListResponseTable::Scheme),
                           Field("columns", &TableListResponseTable::Columns));
  }
};

struct TableListResponse {
  // The wire name differs from the member's: this list is written as "rows", and Count below as
  // "total". Renaming the members would not change the JSON, but changing the strings would.
  std::optional<std::vector<TableListResponseTable>> Table;
  std::int64_t Count = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("rows", &TableListResponse::Table),
                           Field("total", &TableListResponse::Count));
  }
};

}  // namespace tools::plugin_client
