#pragma once

// ResponseWriter: how a handler answers. Headers are collected until the
// first body bytes go out; a small answer is sent in one write with its
// Content-Length, a larger or flushed one streams with chunked transfer,
// unless the handler set a Content-Length header itself: then the body
// streams with that length, a Write beyond it fails with ErrContentLength
// (server.h), and a body left shorter closes the connection after it. A
// handler's "Transfer-Encoding: chunked" makes even a small answer stream in
// chunks; its own "Connection" header is sent as it is ("close" also ends the
// connection after the answer).
//
// Writes never wait past the request: a write the socket cannot take at once
// waits until the client reads, and fails when the request's context ends
// (cancellation, shutdown) or the client goes away; once ClientGone is true
// every write fails at once.
// Not thread-safe; owned by the request's worker.

#include <cstddef>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/http/headers.h"

namespace platform::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after the header went out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Nothing is sent yet.
  virtual void WriteHeader(int status) = 0;
  // Queues body bytes (sending the header first when needed).
  virtual Error Write(std::string_view data) = 0;
  // Sends the header and every queued byte now.
  virtual Error Flush() = 0;

  // The status set (200 when none was).
  virtual int Status() const = 0;
  // Body bytes accepted so far.
  virtual std::size_t Size() const = 0;
  // True once the header went out to the client.
  virtual bool HeaderSent() const = 0;
  // True once WriteHeader or Write was called.
  virtual bool Written() const = 0;
  // Gives up on the response: nothing more is sent, a streamed body gets no
  // final chunk and the connection is closed, so the client sees a cut-off
  // answer instead of a complete-looking short one.
  virtual void AbortResponse() = 0;
  // True once the server saw the client go away during this request (the
  // connection ended or broke); the request's context is cancelled then too.
  virtual bool ClientGone() const = 0;
};

}  // namespace platform::http
