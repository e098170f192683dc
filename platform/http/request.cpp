#include "platform/http/request.h"

namespace platform::http {

Result<std::size_t> Request::Read(char* buf, std::size_t n) const {
  if (!body) return std::size_t{0};
  return body->ReadBody(ctx, buf, n);
}

Result<std::string> Request::ReadAll(std::size_t limit) const {
  std::string out;
  if (content_length > 0 && static_cast<std::size_t>(content_length) <= limit) {
    out.reserve(static_cast<std::size_t>(content_length));
  }
  char buf[16384];
  while (true) {
    auto n = Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Fail(Error::New("http: request body too large"));
    out.append(buf, *n);
  }
}

}  // namespace platform::http
