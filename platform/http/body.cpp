/*
 * Keeps the open or closed state in Body, whose Read and Close check it before handing over to
 * DoRead and DoClose. BytesBody serves a string from a moving offset, and TakeBytes empties it in
 * one step.
 */
#include "platform/http/body.h"

#include <algorithm>
#include <cstring>

namespace platform::http {

const Error ErrBodyClosed = Error::New("http: read on closed response body");
const Error ErrBodyTooLarge = Error::New("http: body too large");

Result<std::size_t> Body::Read(const Context& ctx, std::span<char> out) {
  if (closed_) return Fail(ErrBodyClosed);
  return DoRead(ctx, out);
}

Error Body::Close() {
  if (closed_) return {};
  // Set before DoClose, so a release that fails is not tried again.
  closed_ = true;
  return DoClose();
}

namespace {

class BytesBody final : public Body {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}

  std::string Take() {
    std::string out = std::move(bytes_);
    out.erase(0, offset_);
    // A moved-from string has unspecified content. Emptying it and zeroing offset_ together keeps
    // offset_ <= size(), without which the subtraction in DoRead would wrap.
    bytes_ = std::string();
    offset_ = 0;
    return out;
  }

 protected:
  Result<std::size_t> DoRead(const Context&, std::span<char> out) override {
    std::size_t n = std::min(out.size(), bytes_.size() - offset_);
    if (n > 0) std::memcpy(out.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  Error DoClose() override {
    bytes_ = std::string();
    offset_ = 0;
    return {};
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

}  // namespace

std::unique_ptr<Body> NewBytesBody(std::string bytes) {
  return std::make_unique<BytesBody>(std::move(bytes));
}

std::optional<std::string> TakeBytes(Body& body) {
  auto* bytes = dynamic_cast<BytesBody*>(&body);
  if (bytes == nullptr || body.closed()) return std::nullopt;
  return bytes->Take();
}

}  // namespace platform::http
