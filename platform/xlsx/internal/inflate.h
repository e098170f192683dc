#pragma once

// Inflater: the decoder of one zip entry's data, read in place from the
// archive's bytes. Stored entries are copied out; deflated ones go through
// Intel's ISA-L when the build has it (about twice zlib's speed) or zlib's
// raw inflate, with the same bytes and the same failures either way. Each
// keeps the CRC-32 of what it produced so that the end of the entry can be
// checked against its directory record. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/errors/error.h"

namespace platform::xlsx::internal {

enum class InflateEngine {
  kBest,  // ISA-L when built in, else zlib
  kZlib,
  kIsal,  // only when IsalAvailable()
};

// True when the build links ISA-L.
bool IsalAvailable();

class Inflater {
 public:
  virtual ~Inflater() = default;
  // Decodes up to out.size() bytes into out: how many, 0 once the data has
  // ended. Fails (with the decoder's reason) on a damaged stream, and when
  // the compressed data runs out before the stream's end.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> out) = 0;
  // The CRC-32 of every byte produced so far.
  virtual std::uint32_t crc() const = 0;
};

// The decoder of data (all the entry's compressed bytes) by method 0
// (stored) or 8 (deflated); engine picks the deflate decoder.
std::unique_ptr<Inflater> NewInflater(std::string_view data, bool deflated, InflateEngine engine);

}  // namespace platform::xlsx::internal
