#include "platform/io/reader.h"

#include <algorithm>
#include <cstring>

namespace platform::io {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrTooLarge = Error::New("io: data exceeds the read limit");

Result<std::size_t> StringReader::Read(const Context&, std::span<char> out) {
  const std::size_t n = std::min({out.size(), data_.size(), max_read_});
  if (n > 0) std::memcpy(out.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<std::string> ReadAll(const Context& ctx, Reader& r, std::size_t limit,
                            std::int64_t size_hint) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string out;
  if (size_hint > 0 && static_cast<std::uint64_t>(size_hint) <= limit) {
    // One byte more than declared, so that the read that finds the end does
    // not have to grow the buffer.
    out.reserve(static_cast<std::size_t>(size_hint) + 1);
  }
  while (true) {
    if (out.size() == out.capacity()) {
      out.reserve(std::max(out.capacity() * 2, out.size() + kPiece));
    }
    const std::size_t old = out.size();
    // Room for one byte past the limit, to tell "exactly the limit" from "more".
    std::size_t room = out.capacity() - old;
    if (limit - old < room) room = limit - old + 1;
    Result<std::size_t> n = 0;
    // Reads straight into the string's spare room, which is not zeroed first.
    out.resize_and_overwrite(old + room, [&](char* p, std::size_t) {
      n = r.Read(ctx, std::span<char>(p + old, room));
      return old + (n ? std::min(*n, room) : 0);
    });
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() > limit) return Fail(ErrTooLarge);
  }
}

}  // namespace platform::io
