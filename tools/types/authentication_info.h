#pragma once

// The authenticated user of a request, as the platform's gateway passes it.

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json/encode.h"

namespace tools::types {

struct AuthenticationInfo {
  std::uint64_t Id = 0;
  std::string Username;
  bool Shared = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("id", &AuthenticationInfo::Id),
                           platform::json::Field("username", &AuthenticationInfo::Username),
                           platform::json::Field("shared", &AuthenticationInfo::Shared));
  }
};

}  // namespace tools::types
