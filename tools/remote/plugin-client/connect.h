/*
 * Wraps connection field values in a type whose JSON description has the single member
 * connect_fields.
 */
#pragma once

// Request of the connection check.

#include <tuple>

#include "platform/json/encode.h"
#include "tools/types/field_value.h"

namespace tools::plugin_client {

struct ConnectRequest {
  types::FieldValues ConnectFields;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("connect_fields", &ConnectRequest::ConnectFields));
  }
};

}  // namespace tools::plugin_client
