#pragma once

// OutboundRequest: one request on its way through the outbound transport
// chain. Stages may change it as it passes (add headers, replace the
// context); the leaf transport sends what it finally holds. Not thread-safe;
// owned by the call that sends it.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "platform/context/context.h"
#include "platform/http/headers.h"
#include "platform/io/reader.h"

namespace platform::http {

// A request body read from a source while the request is sent.
struct StreamBody {
  // Read, with the request's context, until it reports the end. Owned by
  // the request, and kept until the exchange is over.
  std::unique_ptr<io::Reader> source;
  // The body's length when known (sent as Content-Length), else -1 (sent
  // with chunked transfer coding).
  std::int64_t length = -1;
};

// No body, bytes held in memory, or a stream.
using RequestBody = std::variant<std::monostate, std::string, StreamBody>;

struct OutboundRequest {
  // Bounds the whole exchange, the reading of a streamed response body
  // included: when it ends, the transfer is aborted.
  Context ctx;
  std::string method = "GET";
  // Absolute http or https URL.
  std::string url;
  Headers headers;
  RequestBody body;
  // The request carries a secret (a password, a token, a link that grants
  // access): texts about it (log lines, error messages) leave out the URL's
  // query and the bodies.
  bool confidential = false;
};

}  // namespace platform::http
