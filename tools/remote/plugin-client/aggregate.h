#pragma once

// Requests and responses of aggregate queries (database plugins). The rows
// of an aggregate answer are free-form objects with no retry for floats JSON
// cannot express: such a float makes the answer fail to encode.

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/json/encode.h"
#include "tools/types/field_value.h"
#include "tools/types/rule.h"

namespace tools::plugin_client {

struct GetAggregateRequest {
  types::FieldValues ConnectFields;
  std::optional<std::vector<types::Rule>> RuleGroup;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("connect_fields", &GetAggregateRequest::ConnectFields),
                           Field("rule_group", &GetAggregateRequest::RuleGroup));
  }
};

struct GetAggregateResponse {
  std::optional<std::vector<platform::json::AnyObject>> Rows;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("rows", &GetAggregateResponse::Rows));
  }
};

struct CountAggregateRequest {
  types::FieldValues ConnectFields;
  std::optional<std::vector<types::Rule>> RuleGroup;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("connect_fields", &CountAggregateRequest::ConnectFields),
                           Field("rule_group", &CountAggregateRequest::RuleGroup));
  }
};

struct CountAggregateResponse {
  std::int64_t Total = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("total", &CountAggregateResponse::Total));
  }
};

}  // namespace tools::plugin_client
