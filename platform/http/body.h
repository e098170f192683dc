#pragma once

// Body: the body of an outbound exchange's response, read in pieces and
// closed exactly once. A body is also a json::ByteSource, so a JSON reader
// can decode straight from it.
//
// Close is idempotent: the first call releases the stream (a network body
// gives its connection back or drops it) and returns that release's error;
// later calls do nothing. Reading after Close fails with ErrBodyClosed.
// Owners that never call Close release the stream in their destructor
// (Response does). Not thread-safe; read by one task at a time.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "platform/errors/error.h"
#include "platform/json/stream_reader.h"

namespace platform::http {

// Read of a body after it was closed: "http: read on closed response body".
extern const Error ErrBodyClosed;
// ReadAll stopped at its limit: "http: body too large".
extern const Error ErrBodyTooLarge;

class Body : public json::ByteSource {
 public:
  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Reads at most out.size() bytes into out; 0 at the end of the body.
  // Fails with the stream's error (a broken connection, the request's
  // context ending) and with ErrBodyClosed after Close.
  [[nodiscard]] Result<std::size_t> Read(std::span<char> out) final;
  // Releases the stream; see the class comment.
  [[nodiscard]] Error Close();
  bool closed() const { return closed_; }

 protected:
  // Called by Read while the body is open.
  virtual Result<std::size_t> DoRead(std::span<char> out) = 0;
  // Called by the first Close.
  virtual Error DoClose() = 0;

 private:
  bool closed_ = false;
};

// A body that replays bytes held in memory.
std::unique_ptr<Body> NewBytesBody(std::string bytes);

// A body that passes every call to an inner body it owns. Stages derive from
// it and override only what they add (counting, noticing the end, ...).
class ForwardingBody : public Body {
 public:
  explicit ForwardingBody(std::unique_ptr<Body> inner) : inner_(std::move(inner)) {}

 protected:
  Result<std::size_t> DoRead(std::span<char> out) override { return inner_->Read(out); }
  Error DoClose() override { return inner_->Close(); }
  Body& inner() { return *inner_; }

 private:
  std::unique_ptr<Body> inner_;
};

// Reads body to its end. Fails with the body's error, or with
// ErrBodyTooLarge once more than `limit` bytes arrived. Does not close it.
[[nodiscard]] Result<std::string> ReadAll(Body& body, std::size_t limit = SIZE_MAX);

}  // namespace platform::http
