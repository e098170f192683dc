#pragma once

// BodyWriter: wraps the response writer of a request and copies every body
// byte written through Write into a capture buffer, for the access log.
// Everything else passes straight to the wrapped writer. Not thread-safe;
// owned by the request's worker.

#include <string>

#include "platform/http/response_writer_wrapper.h"

namespace tools::middleware {

class BodyWriter final : public platform::http::ResponseWriterWrapper {
 public:
  // wrapped and buffer must outlive the writer.
  BodyWriter(platform::http::ResponseWriter& wrapped, std::string& buffer)
      : ResponseWriterWrapper(wrapped), buffer_(buffer) {}

  // Appends data to the buffer, then writes it to the wrapped writer. A
  // failure of the wrapped writer is returned wrapped with "tools module
  // BodyWriter Write Write failed"; the bytes stay in the buffer.
  platform::Error Write(std::string_view data) override;

 private:
  std::string& buffer_;
};

}  // namespace tools::middleware
