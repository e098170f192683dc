#pragma once

// Checks shared by the fuzz targets of JSON records that peers send us.

#include <cstdlib>
#include <string_view>

#include "platform/json/bind.h"
#include "platform/json/encode.h"

namespace fuzz {

// A record that binds from body encodes to a text that binds again, and that
// second record encodes to the same text (what a client reads, it reads the
// same way twice). Aborts otherwise.
template <class T>
void CheckReencodes(std::string_view body) {
  T first;
  if (platform::json::BindBody(body, &first)) return;
  auto encoded = platform::json::Marshal(first);
  if (!encoded) std::abort();
  T second;
  if (platform::json::BindBody(*encoded, &second)) std::abort();
  auto again = platform::json::Marshal(second);
  if (!again || *again != *encoded) std::abort();
}

}  // namespace fuzz
