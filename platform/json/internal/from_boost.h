#pragma once

// Conversion from the parser's values to our own; used only by the .cpp
// files of platform/json, so the parser's headers stay out of public ones.

#include "platform/json/value.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace platform::json::internal {

Value FromBoost(const boost::json::value& v);

}  // namespace platform::json::internal
