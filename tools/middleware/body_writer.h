#pragma once

// BodyWriter: wraps the response writer of a request and copies the body
// bytes written through Write into a capture buffer, for the access log. The
// copy keeps at most a fixed number of bytes (a load stream may run to
// gigabytes); past that the buffer ends with kTruncatedMarker and the rest
// is only passed on. Everything else passes straight to the wrapped writer.
// Not thread-safe; owned by the request's worker.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/response_writer_wrapper.h"

namespace tools::middleware {

// What the capture keeps by default: 64 KiB.
inline constexpr std::size_t kMaxCapturedBody = 64 * 1024;
// Ends a capture that was cut at its limit.
inline constexpr std::string_view kTruncatedMarker = "...(truncated)";

class BodyWriter final : public platform::http::ResponseWriterWrapper {
 public:
  // wrapped and buffer must outlive the writer. The buffer keeps at most
  // limit body bytes (fewer when the cut would split a UTF-8 sequence),
  // then the marker.
  BodyWriter(platform::http::ResponseWriter& wrapped, std::string& buffer,
             std::size_t limit = kMaxCapturedBody)
      : ResponseWriterWrapper(wrapped), buffer_(buffer), limit_(limit) {}

  // Captures data as far as the limit allows, then writes it to the wrapped
  // writer. A failure of the wrapped writer is returned wrapped with "tools
  // module BodyWriter Write Write failed"; the bytes stay in the buffer.
  platform::Error Write(std::string_view data) override;

 private:
  void Capture(std::string_view data);

  std::string& buffer_;
  const std::size_t limit_;
  std::size_t kept_ = 0;  // body bytes in buffer_
  bool truncated_ = false;
};

}  // namespace tools::middleware
