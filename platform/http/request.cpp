/*
 * Reads a request's body in pieces or whole, treating a missing body as empty.
 */
#include "platform/http/request.h"

#include <cstdint>

namespace platform::http {

Result<std::size_t> Request::Read(char* buf, std::size_t n) const {
  if (!body) return std::size_t{0};
  return body->ReadBody(ctx, buf, n);
}

Result<std::string> Request::ReadAll(std::size_t limit) const {
  const Error too_large = Error::New("http: request body too large");
  // The sign test comes first because an unknown length of -1, cast to unsigned, would exceed the
  // limit.
  if (content_length > 0 && static_cast<std::uint64_t>(content_length) > limit) return Fail(too_large);
  if (!body) return std::string();
  auto out = io::ReadAll(ctx, *body, limit, content_length);
  if (!out && Is(out.error(), io::ErrTooLarge)) return Fail(too_large);
  return out;
}

}  // namespace platform::http
