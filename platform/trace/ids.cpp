#include "platform/trace/ids.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/errors/crash.h"
#include "platform/trace/internal/text.h"

namespace platform::trace {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Fills buf with random bytes. getrandom only fails on a kernel without it,
// which this program cannot run without: trace ids must not be guessable
// from each other, so there is no weaker fallback.
void FillRandom(std::uint8_t* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      Crash("platform trace: getrandom failed");
    }
    done += static_cast<std::size_t>(got);
  }
}

template <class T>
T NewValid() {
  T id;
  do {
    FillRandom(id.bytes.data(), id.bytes.size());
  } while (!id.IsValid());
  return id;
}

}  // namespace

template <std::size_t N>
bool Id<N>::IsValid() const {
  for (std::uint8_t b : bytes) {
    if (b != 0) return true;
  }
  return false;
}

template <std::size_t N>
std::string Id<N>::Hex() const {
  std::string out(2 * N, '0');
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xf];
  }
  return out;
}

template <std::size_t N>
std::optional<Id<N>> Id<N>::FromHex(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  Id id;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = internal::LowerHexValue(hex[2 * i]);
    int lo = internal::LowerHexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

template struct Id<16>;
template struct Id<8>;

TraceId RandomIdGenerator::NewTraceId() { return NewValid<TraceId>(); }

SpanId RandomIdGenerator::NewSpanId() { return NewValid<SpanId>(); }

}  // namespace platform::trace
