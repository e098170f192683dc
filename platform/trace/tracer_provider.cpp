/*
 * Starts spans and holds the process-wide provider. Tracer::Start reads the parent from the
 * context, picks ids, asks the sampler, then builds a recording or non-recording span and returns
 * it with a context that holds it. A Tracer shares ownership of its provider, so replacing the
 * global one does not affect tracers already handed out.
 */
#include "platform/trace/tracer_provider.h"

#include <atomic>
#include <charconv>

#include "platform/trace/context.h"

namespace platform::trace {
namespace {

std::atomic<std::shared_ptr<TracerProvider>>& GlobalProvider() {
  // Built on first use, so it is ready even for a call made during static initialization.
  static std::atomic<std::shared_ptr<TracerProvider>> provider{TracerProvider::Noop()};
  return provider;
}

// A non-negative integer variable, the first of names that is set and valid.
std::optional<int> IntFromEnv(const LookupEnv& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::optional<std::string> text = env(name);
    if (!text) continue;
    int v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // The whole text must be a number: "12x" parses as 12 but leaves end before the "x", so the
    // next name is tried. Negative and overflowing values are passed over in the same way.
    if (ec == std::errc() && end == text->data() + text->size() && v >= 0) return v;
  }
  return std::nullopt;
}

}  // namespace

TracerProvider::TracerProvider(TracerProviderOptions options, bool noop)
    : options_(std::move(options)), noop_(noop) {}

std::shared_ptr<TracerProvider> TracerProvider::New(TracerProviderOptions options) {
  // Filling the defaults here lets Start use the sampler, ids and clock without null checks.
  if (!options.sampler) options.sampler = ParentBased(AlwaysOn());
  if (!options.ids) options.ids = std::make_shared<RandomIdGenerator>();
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(options), false));
}

std::shared_ptr<TracerProvider> TracerProvider::Noop() {
  TracerProviderOptions options;
  // ids and clock stay null, so a Noop provider must never get past the early return in Start.
  options.sampler = AlwaysOff();
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(options), true));
}

Tracer TracerProvider::GetTracer(std::string name) const {
  // shared_from_this needs an owning shared_ptr, which New and Noop provide; the constructor is
  // private.
  return Tracer(shared_from_this(), std::move(name));
}

std::pair<Context, std::shared_ptr<Span>> Tracer::Start(const Context& ctx, std::string name,
                                                        SpanStartOptions options) const {
  const TracerProviderOptions& p = provider_->options_;
  // With new_root the parent is an invalid context, so the code below treats the span as a root.
  SpanContext parent = options.new_root ? SpanContext{} : SpanContextFromContext(ctx);
  std::shared_ptr<Span> span;
  if (provider_->noop_) {
    span = std::make_shared<Span>(parent);
    return {ContextWithSpan(ctx, span), span};
  }

  // 1. Ids: a child continues its parent's trace.
  SpanContext sc;
  sc.trace_id = parent.IsValid() ? parent.trace_id : p.ids->NewTraceId();
  sc.span_id = p.ids->NewSpanId();
  // 2. Sampling decides the flags and whether the span records.
  SamplingResult result =
      p.sampler->ShouldSample({parent, sc.trace_id, name, options.kind, &options.attributes});
  sc.state = std::move(result.state);
  // The flags start at 0, so any other decision leaves the span unsampled.
  if (result.decision == SamplingDecision::kRecordAndSample) sc.flags = kFlagsSampled;
  // 3. The span itself.
  if (result.decision == SamplingDecision::kDrop) {
    span = std::make_shared<Span>(std::move(sc));
  } else {
    // parent is empty for a root span. The start time comes from the provider's clock, which tests
    // can replace.
    span = std::make_shared<Span>(std::move(sc), parent, std::move(name), options.kind,
                                  std::move(options.attributes), p.limits, p.clock());
  }
  return {ContextWithSpan(ctx, span), span};
}

SpanLimits SpanLimitsFromEnv(const LookupEnv& env) {
  SpanLimits limits;
  if (auto v = IntFromEnv(env, {"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT"})) {
    limits.attribute_count = *v;
  }
  if (auto v = IntFromEnv(
          env, {"OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT"})) {
    limits.attribute_value_length = *v;
  }
  return limits;
}

// Returns an owning pointer, so the provider stays alive for the caller even if it is replaced
// meanwhile.
std::shared_ptr<TracerProvider> GetTracerProvider() { return GlobalProvider().load(); }

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  // The stored pointer is never null, which lets GetTracer use it without a check.
  GlobalProvider().store(provider ? std::move(provider) : TracerProvider::Noop());
}

Tracer GetTracer(std::string name) { return GetTracerProvider()->GetTracer(std::move(name)); }

}  // namespace platform::trace
