#pragma once

// The authenticated user of a request context. A request context may hold an
// AuthenticationInfo under the key "authenticationInfo"; these accessors read
// it. Nothing in this service stores one today, so they report none.

#include <optional>
#include <string>

#include "platform/context/context.h"
#include "tools/types/authentication_info.h"

namespace tools::authentication {

// A child of ctx that holds info as its authenticated user.
platform::Context WithAuthenticationInfo(const platform::Context& ctx,
                                         types::AuthenticationInfo info);

// The authenticated user held by ctx, or none.
std::optional<types::AuthenticationInfo> MustGetAuthenticatedInfo(const platform::Context& ctx);

// ToBase64 of the user held by ctx; the empty text when there is none.
std::string MustGetAuthenticatedInfoAsBase64(const platform::Context& ctx);

// info as compact JSON with the keys "id", "username", "shared" in that order
// (<, > and & escaped as \u003c, \u003e, \u0026), in standard padded Base64.
std::string ToBase64(const types::AuthenticationInfo& info);

}  // namespace tools::authentication
