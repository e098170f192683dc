#pragma once

// Request and response of get-DSN: a database plugin's connection string.

#include <string>
#include <tuple>

#include "platform/json/encode.h"
#include "tools/types/field_value.h"

namespace tools::plugin_client {

struct GetDSNRequest {
  types::FieldValues ConnectFields;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("connect_fields", &GetDSNRequest::ConnectFields));
  }
};

struct GetDSNResponse {
  std::string DSN;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("DSN", &GetDSNResponse::DSN));
  }
};

}  // namespace tools::plugin_client
