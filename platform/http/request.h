#pragma once

// Request: one HTTP request as a handler sees it. The body is read on demand,
// as a stream, from the connection. Not thread-safe; owned by the request's
// worker.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/http/headers.h"
#include "platform/io/reader.h"

namespace platform::http {

// The source of a request body: a byte stream (io::Reader) read from the
// connection.
class BodySource : public io::Reader {
 public:
  // Reads up to n bytes into buf; 0 at the end of the body. Fails when the
  // connection fails or ctx ends first.
  virtual Result<std::size_t> ReadBody(const Context& ctx, char* buf, std::size_t n) = 0;
  Result<std::size_t> Read(const Context& ctx, std::span<char> out) final {
    return ReadBody(ctx, out.data(), out.size());
  }
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded path
  std::string raw_query;
  std::string proto;   // "HTTP/1.1"
  Headers headers;
  std::string remote_addr;
  std::int64_t content_length = -1;  // -1 when unknown (chunked)
  Context ctx;                       // cancelled when the client goes away or the server's base context ends
  BodySource* body = nullptr;        // nullptr for requests built in tests without a body

  // Reads up to n bytes of the body; 0 at the end.
  Result<std::size_t> Read(char* buf, std::size_t n) const;
  // Reads the whole body; fails when it exceeds `limit` bytes.
  Result<std::string> ReadAll(std::size_t limit = std::size_t(1) << 31) const;
};

}  // namespace platform::http
