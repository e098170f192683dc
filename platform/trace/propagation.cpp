/*
 * Combines propagators into one and holds the process-wide propagator. The global slot starts as a
 * composite of no parts, which injects nothing and returns the context it was given. Setting null
 * puts such a composite back, so the slot never holds null and callers need no check.
 */
#include "platform/trace/propagation.h"

#include <atomic>

namespace platform::trace {
namespace {

class Composite final : public TextMapPropagator {
 public:
  explicit Composite(std::vector<std::shared_ptr<const TextMapPropagator>> propagators)
      : propagators_(std::move(propagators)) {}

  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& p : propagators_) p->Inject(ctx, carrier);
  }
  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    Context out = ctx;
    // Each propagator builds on the context the previous one returned; passing ctx to each would
    // keep only the last one's result.
    for (const auto& p : propagators_) out = p->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> fields;
    for (const auto& p : propagators_) {
      for (auto& f : p->Fields()) fields.push_back(std::move(f));
    }
    return fields;
  }

 private:
  // Entries must not be null, since the methods dereference them unchecked.
  const std::vector<std::shared_ptr<const TextMapPropagator>> propagators_;
};

std::atomic<std::shared_ptr<const TextMapPropagator>>& GlobalPropagator() {
  // Built on first use. A caller that loaded the old propagator keeps it alive through its own
  // reference after a store.
  static std::atomic<std::shared_ptr<const TextMapPropagator>> propagator{CompositePropagator({})};
  return propagator;
}

}  // namespace

std::shared_ptr<const TextMapPropagator> CompositePropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> propagators) {
  return std::make_shared<const Composite>(std::move(propagators));
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  return GlobalPropagator().load();
}

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  GlobalPropagator().store(propagator ? std::move(propagator) : CompositePropagator({}));
}

}  // namespace platform::trace
