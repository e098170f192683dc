#pragma once

// Response: the answer to an outbound request. The header part is complete
// when a transport returns it; the body may still be arriving from the
// network, or may replay a copy held in memory. Move-only; the owner reads
// the body and closes it, and destroying the response closes a body that is
// still open. Not thread-safe.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/body.h"
#include "platform/http/headers.h"

namespace platform::http {

struct Response {
  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&& other) noexcept {
    if (this != &other) {
      CloseBody();
      status_code = other.status_code;
      status = std::move(other.status);
      proto = std::move(other.proto);
      headers = std::move(other.headers);
      content_length = other.content_length;
      body = std::move(other.body);
    }
    return *this;
  }
  ~Response() { CloseBody(); }

  int status_code = 0;
  // The code, a blank and the reason phrase: "200 OK", "404 Not Found".
  std::string status;
  // "HTTP/1.1", "HTTP/2".
  std::string proto;
  Headers headers;
  // The declared length of the body; -1 when the server declared none.
  std::int64_t content_length = -1;
  // Never null in a response a transport returns (an empty body at worst).
  std::unique_ptr<Body> body;

 private:
  void CloseBody() {
    // The owner that wanted the close error called Close itself.
    if (body) (void)body->Close();
  }
};

}  // namespace platform::http
