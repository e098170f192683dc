// W3C Baggage propagation: the baggage header.

#include "platform/trace/baggage.h"
#include "platform/trace/propagation.h"

namespace platform::trace {
namespace {

constexpr std::string_view kBaggageHeader = "baggage";

// Holds no state, which lets BaggagePropagator hand the same instance to every caller.
class BaggageHeader final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    std::string value = BaggageFromContext(ctx).String();
    // With nothing to send, the carrier is left untouched, including an entry already there.
    if (!value.empty()) carrier.Set(kBaggageHeader, value);
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::string header = carrier.Get(kBaggageHeader);
    if (header.empty()) return ctx;
    Result<Baggage> baggage = Baggage::Parse(header);
    // An invalid header counts like a missing one: ctx comes back with the baggage it already had.
    if (!baggage) return ctx;
    return ContextWithBaggage(ctx, std::move(*baggage));
  }

  std::vector<std::string> Fields() const override { return {std::string(kBaggageHeader)}; }
};

}  // namespace

std::shared_ptr<const TextMapPropagator> BaggagePropagator() {
  // Built on the first call, once even when threads race to it.
  static const auto propagator = std::make_shared<const BaggageHeader>();
  return propagator;
}

}  // namespace platform::trace
