#pragma once

// Body: the body of an outbound exchange's response, an io::ReadCloser read
// in pieces and closed exactly once.
//
// Close is idempotent: the first call releases the stream (a network body
// gives its connection back or drops it) and returns that release's error;
// later calls do nothing. Reading after Close fails with ErrBodyClosed.
// Owners that never call Close release the stream in their destructor
// (Response does). Not thread-safe; read by one task at a time.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/io/reader.h"

namespace platform::http {

// Read of a body after it was closed: "http: read on closed response body".
extern const Error ErrBodyClosed;
// An answer read whole was larger than the request allowed: "http: body too large".
extern const Error ErrBodyTooLarge;

class Body : public io::ReadCloser {
 public:
  Body() = default;

  // Reads at most out.size() bytes into out; 0 at the end of the body.
  // Fails with the stream's error (a broken connection, the request's
  // context or ctx ending) and with ErrBodyClosed after Close.
  [[nodiscard]] Result<std::size_t> Read(const Context& ctx, std::span<char> out) final;
  // Releases the stream; see the class comment.
  [[nodiscard]] Error Close() final;
  bool closed() const { return closed_; }

 protected:
  // Called by Read while the body is open.
  virtual Result<std::size_t> DoRead(const Context& ctx, std::span<char> out) = 0;
  // Called by the first Close.
  virtual Error DoClose() = 0;

 private:
  bool closed_ = false;
};

// A body that replays bytes held in memory.
std::unique_ptr<Body> NewBytesBody(std::string bytes);

// The unread bytes of a body made by NewBytesBody, moved out without a copy;
// the body is then at its end. nullopt for any other body and after Close.
std::optional<std::string> TakeBytes(Body& body);

// A body that passes every call to an inner body it owns. Stages derive from
// it and override only what they add (counting, noticing the end, ...).
class ForwardingBody : public Body {
 public:
  explicit ForwardingBody(std::unique_ptr<Body> inner) : inner_(std::move(inner)) {}

 protected:
  Result<std::size_t> DoRead(const Context& ctx, std::span<char> out) override {
    return inner_->Read(ctx, out);
  }
  Error DoClose() override { return inner_->Close(); }
  Body& inner() { return *inner_; }

 private:
  std::unique_ptr<Body> inner_;
};

}  // namespace platform::http
