// W3C Trace Context propagation: traceparent and tracestate.
//
// traceparent = version "-" trace-id "-" parent-id "-" trace-flags, all in
// lower-case hexadecimal: 2, 32, 16 and 2 digits. Version ff is invalid;
// version 00 allows nothing after the flags and no flags beyond the sampled
// and random bits; later versions may append "-..." fields, which are
// ignored. All-zero ids are invalid. A tracestate that does not parse is
// dropped without affecting the traceparent.

#include <optional>
#include <string_view>

#include "platform/trace/context.h"
#include "platform/trace/internal/text.h"
#include "platform/trace/propagation.h"

namespace platform::trace {
namespace {

constexpr std::string_view kTraceparent = "traceparent";
constexpr std::string_view kTracestate = "tracestate";
constexpr int kMaxVersion = 254;

// Takes the part of h up to the next "-" (or the rest) off h.
std::string_view NextPart(std::string_view& h) {
  std::size_t dash = h.find('-');
  std::string_view part = h.substr(0, dash);
  h = dash == std::string_view::npos ? std::string_view() : h.substr(dash + 1);
  return part;
}

// Exactly two lower-case hexadecimal digits.
std::optional<std::uint8_t> ParseByte(std::string_view part) {
  if (part.size() != 2) return std::nullopt;
  int hi = internal::LowerHexValue(part[0]);
  int lo = internal::LowerHexValue(part[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi << 4 | lo);
}

std::optional<SpanContext> ParseTraceparent(std::string_view h) {
  std::optional<std::uint8_t> version = ParseByte(NextPart(h));
  if (!version || *version > kMaxVersion) return std::nullopt;
  std::optional<TraceId> trace_id = TraceId::FromHex(NextPart(h));
  if (!trace_id) return std::nullopt;
  std::optional<SpanId> span_id = SpanId::FromHex(NextPart(h));
  if (!span_id) return std::nullopt;
  std::optional<std::uint8_t> flags = ParseByte(NextPart(h));
  if (!flags) return std::nullopt;
  if (*version == 0 && (!h.empty() || *flags > 2)) return std::nullopt;
  SpanContext sc;
  sc.trace_id = *trace_id;
  sc.span_id = *span_id;
  sc.flags = *flags & kFlagsSampled;
  sc.remote = true;
  if (!sc.IsValid()) return std::nullopt;
  return sc;
}

class TraceContext final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    if (!sc.IsValid()) return;
    if (!sc.state.Empty()) carrier.Set(kTracestate, sc.state.String());
    std::string value =
        "00-" + sc.trace_id.Hex() + "-" + sc.span_id.Hex() + (sc.IsSampled() ? "-01" : "-00");
    carrier.Set(kTraceparent, value);
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::string header = carrier.Get(kTraceparent);
    if (header.empty()) return ctx;
    std::optional<SpanContext> sc = ParseTraceparent(header);
    if (!sc) return ctx;
    if (auto state = TraceState::Parse(carrier.Get(kTracestate))) sc->state = std::move(*state);
    return ContextWithRemoteSpanContext(ctx, *sc);
  }

  std::vector<std::string> Fields() const override {
    return {std::string(kTraceparent), std::string(kTracestate)};
  }
};

}  // namespace

std::shared_ptr<const TextMapPropagator> TraceContextPropagator() {
  static const auto propagator = std::make_shared<const TraceContext>();
  return propagator;
}

}  // namespace platform::trace
