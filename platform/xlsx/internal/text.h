#pragma once

#include <string>

namespace platform::xlsx::internal {

// Replaces the escapes "_xHHHH_" that spreadsheet writers use for characters
// XML cannot carry (control characters) by the character, in UTF-8;
// "_x005F_" stands for "_" itself. Text without "_x" is left untouched.
void DecodeEscapes(std::string& text);

}  // namespace platform::xlsx::internal
