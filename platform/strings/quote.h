#pragma once

// Quoting of texts for messages, in the form Go programs print with %q, so
// that our messages read the same as those of the platform's other services.

#include <string>
#include <string_view>

namespace platform::strings {

// Returns text as a double-quoted literal: `"` and `\` are escaped with a
// backslash; \a \b \f \n \r \t \v stand for those control characters; other
// control characters and bytes that are not valid UTF-8 are written as \xNN;
// non-printable code points (C1 controls, U+00AD, U+2028, U+2029, U+FEFF) as
// \uNNNN; every other character as it is.
std::string Quote(std::string_view text);

}  // namespace platform::strings
