#pragma once

// How an answer is framed on the wire: the status line and header block, the
// Content-Length or chunked framing, and the canned answers of requests
// refused before a handler saw them. Pure functions, no I/O.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace platform::http::internal {

// Whether an answer with this status may carry a body (not 1xx, 204, 304).
bool BodyAllowed(int status);
// A header name is a token; a value holds no control character but tab, so no
// handler can end the header early or smuggle a second message.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);
// The Date header's value, formatted once per second per thread.
std::string_view HttpDate();
// A complete answer with status and its reason as the body, closing the
// connection: for requests refused before a handler saw them.
std::string SimpleAnswer(int status);
// The Content-Length a handler set, when the answer has a body to frame by
// it; -1 otherwise (absent or not a plain non-negative number).
std::int64_t DeclaredLength(const Headers& headers, int status, bool is_head);

struct HeadParams {
  int status = 200;
  std::int64_t content_length = -1;  // -1: none
  bool chunked = false;              // the body goes out in chunks
  bool keep_alive = true;            // the connection may stay open
  bool http10 = false;
  bool is_head = false;
};
struct HeadResult {
  bool ok = false;          // false: a header name or value is invalid
  bool keep_alive = false;  // whether the connection stays open after it
};
// Writes the status line and header block into out. Adds a Content-Type for
// a body that has none and a Date; drops the handler's Content-Length and
// Transfer-Encoding in favour of the framing given.
HeadResult FrameHead(const HeadParams& params, Headers& headers, std::string& out);

// The size line of a chunk of n bytes ("1a\r\n") in buf; returns its length.
std::size_t ChunkSizeLine(std::size_t n, char (&buf)[24]);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace platform::http::internal
