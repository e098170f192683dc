#include "platform/io/reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/memory/huge_pages.h"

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

namespace {

// The most ReadAll reserves before the data arrives. A declared length is
// only a claim: a sender that declares gigabytes and sends a few bytes must
// not cost gigabytes. Reserved pages that no data reaches cost address
// space, not memory, so the cap can cover whole downloads of usual size,
// which then land in one buffer without a copy; larger ones double from
// there.
constexpr std::size_t kMostReservedAhead = std::size_t{256} << 20;

// Moves out into a buffer of exactly `capacity` bytes (reserve on a larger
// string may round the capacity up to twice the old one).
void Regrow(std::string& out, std::size_t capacity) {
  std::string bigger;
  bigger.reserve(capacity);
  memory::AdviseHugePages(bigger);
  bigger.append(out);
  out = std::move(bigger);
}

}  // namespace

Result<std::string> ReadAll(const Context& ctx, Reader& r, std::size_t limit,
                            std::int64_t size_hint) {
  constexpr std::size_t kPiece = 64 * 1024;
  // The declared length and one byte more, so that the read that finds the
  // end does not have to grow the buffer; 0 when unknown or over the limit.
  std::size_t expected = 0;
  if (size_hint > 0 && static_cast<std::uint64_t>(size_hint) <= limit &&
      static_cast<std::uint64_t>(size_hint) < SIZE_MAX) {
    expected = static_cast<std::size_t>(size_hint) + 1;
  }
  std::string out;
  if (expected > 0) {
    out.reserve(std::min(expected, kMostReservedAhead));
    memory::AdviseHugePages(out);
  }
  while (true) {
    if (out.size() == out.capacity()) {
      // Double as the data arrives, but not past the declared length.
      std::size_t grown = std::max(out.capacity() * 2, out.size() + kPiece);
      if (out.size() < expected) grown = std::min(grown, expected);
      Regrow(out, grown);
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
