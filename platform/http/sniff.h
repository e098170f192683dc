#pragma once

#include <string_view>

namespace platform::http {

// The media type of data found by content sniffing as the WHATWG MIME
// Sniffing Standard describes: the first 512 bytes are matched against the
// signatures of HTML, XML, PDF, PostScript, text with a byte order mark,
// common image, audio, video, font and archive formats; what matches none is
// "text/plain; charset=utf-8" when it holds no binary control bytes (JSON
// included), else "application/octet-stream". Empty data is text.
std::string_view DetectContentType(std::string_view data);

}  // namespace platform::http
