#pragma once

// SpanContext: the part of a span that crosses process boundaries: trace id,
// span id, trace flags and trace state, and whether it came from another
// process. A plain value.

#include <cstdint>

#include "platform/trace/ids.h"
#include "platform/trace/trace_state.h"

namespace platform::trace {

// The sampled bit of the W3C trace flags; the only flag this tracer keeps.
inline constexpr std::uint8_t kFlagsSampled = 0x01;

struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  std::uint8_t flags = 0;
  TraceState state;
  // True when extracted from an incoming request rather than started here.
  bool remote = false;

  // Both ids valid.
  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool IsSampled() const { return (flags & kFlagsSampled) != 0; }

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

}  // namespace platform::trace
