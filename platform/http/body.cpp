#include "platform/http/body.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::http {

const Error ErrBodyClosed = Error::New("http: read on closed response body");
const Error ErrBodyTooLarge = Error::New("http: body too large");

Result<std::size_t> Body::Read(std::span<char> out) {
  if (closed_) return Fail(ErrBodyClosed);
  return DoRead(out);
}

Error Body::Close() {
  if (closed_) return {};
  closed_ = true;
  return DoClose();
}

namespace {

class BytesBody final : public Body {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}

 protected:
  Result<std::size_t> DoRead(std::span<char> out) override {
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

Result<std::string> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  std::vector<char> piece(64 * 1024);
  while (true) {
    auto n = body.Read(piece);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (*n > limit - out.size()) return Fail(ErrBodyTooLarge);
    out.append(piece.data(), *n);
  }
}

}  // namespace platform::http
