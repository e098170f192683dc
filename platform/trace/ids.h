#pragma once

// Trace and span identifiers: a trace id is 16 bytes, a span id 8 bytes, both
// written as lower-case hexadecimal, first byte first. An id of all zero bytes
// is invalid and stands for "no trace" / "no span".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::trace {

template <std::size_t N>
struct Id {
  std::array<std::uint8_t, N> bytes{};

  // False for the all-zero id.
  bool IsValid() const;
  // 2*N lower-case hexadecimal digits.
  std::string Hex() const;
  // Parses exactly 2*N lower-case hexadecimal digits; upper-case digits,
  // other characters and other lengths give nothing.
  static std::optional<Id> FromHex(std::string_view hex);

  friend bool operator==(const Id&, const Id&) = default;
};

using TraceId = Id<16>;
using SpanId = Id<8>;

// Makes new ids. Implementations are safe for concurrent use.
class IdGenerator {
 public:
  virtual ~IdGenerator() = default;
  // A new, valid trace id.
  virtual TraceId NewTraceId() = 0;
  // A new, valid span id.
  virtual SpanId NewSpanId() = 0;
};

// Ids from the kernel's random source (getrandom). Safe for concurrent use.
class RandomIdGenerator final : public IdGenerator {
 public:
  TraceId NewTraceId() override;
  SpanId NewSpanId() override;
};

extern template struct Id<16>;
extern template struct Id<8>;

}  // namespace platform::trace
