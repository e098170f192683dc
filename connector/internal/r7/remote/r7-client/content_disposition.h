#pragma once

// Parsing of a Content-Disposition value ("attachment; filename=a.csv"):
// the disposition type and its parameters, RFC 2183 syntax with parameter
// values per RFC 2231.

#include <map>
#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace r7_client {

struct MediaType {
  std::string type;                          // lower case, such as "attachment"
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses value. The extended form of a parameter (filename*=UTF-8''%e2%82%ac)
// is decoded when its charset is UTF-8 or US-ASCII, and then wins over the
// plain form of the same name; in another charset it is left out. Fails
// with "mime: no media type" for an empty type, "mime: invalid media
// parameter" for a parameter that does not parse, and "mime: duplicate
// parameter name" for a name given twice.
[[nodiscard]] platform::Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace r7_client
