/*
 * Rewrites a cell's text in one pass from left to right, building the result in a second string
 * that replaces the argument at the end.
 */
#include "platform/xlsx/internal/text.h"
#include "platform/strings/ascii.h"

#include "platform/strings/utf8.h"

namespace platform::xlsx::internal {
namespace {

using platform::strings::HexValue;

}  // namespace

void DecodeEscapes(std::string& text) {
  if (text.find("_x") == std::string::npos) return;
  std::string out;
  // An escape's seven bytes become at most three in UTF-8, so the result never outgrows this.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (i + 7 <= text.size() && text[i] == '_' && text[i + 1] == 'x' && text[i + 6] == '_') {
      unsigned cp = 0;
      bool hex = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int h = HexValue(text[i + k]);
        if (h < 0) hex = false;
        cp = cp * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
      }
      // Surrogate halves cannot stand alone in UTF-8: keep the escape.
      if (hex && (cp < 0xD800 || cp > 0xDFFF)) {
        strings::AppendRune(out, cp);
        // Skipping the closing "_" keeps it from opening another escape: "_x005F_x000A_" becomes
        // "_x000A_".
        i += 7;
        continue;
      }
    }
    out += text[i++];
  }
  text = std::move(out);
}

}  // namespace platform::xlsx::internal
