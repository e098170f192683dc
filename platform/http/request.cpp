#include "platform/http/request.h"

#include <algorithm>

namespace platform::http {

Result<std::size_t> Request::Read(char* buf, std::size_t n) const {
  if (!body) return std::size_t{0};
  return body->ReadBody(ctx, buf, n);
}

Result<std::string> Request::ReadAll(std::size_t limit) const {
  const Error too_large = Error::New("http: request body too large");
  // The body is read straight into the string: with a known length it is
  // sized once; otherwise it grows by doubling.
  std::string out;
  std::size_t size = 0;
  if (content_length > 0) {
    if (static_cast<std::uint64_t>(content_length) > limit) return Fail(too_large);
    out.resize(static_cast<std::size_t>(content_length));
  }
  while (true) {
    if (size == out.size()) {
      if (content_length >= 0 && size == static_cast<std::size_t>(content_length)) {
        // All declared bytes are in; one more read confirms the end.
        char probe;
        auto n = Read(&probe, 1);
        if (!n) return Fail(n.error());
        if (*n == 0) return out;
        return Fail(too_large);
      }
      if (size >= limit) return Fail(too_large);
      out.resize(std::min(std::min(limit, SIZE_MAX - 1) + 1, std::max<std::size_t>(16384, out.size() * 2)));
    }
    auto n = Read(out.data() + size, out.size() - size);
    if (!n) return Fail(n.error());
    if (*n == 0) {
      out.resize(size);
      return out;
    }
    size += *n;
    if (size > limit) return Fail(too_large);
  }
}

}  // namespace platform::http
