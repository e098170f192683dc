/*
 * Keeps the current span in a Context under one private key and reads it back. SpanFromContext
 * falls back to a shared span when there is none, so the functions built on it need no null check.
 */
#include "platform/trace/context.h"

namespace platform::trace {
namespace {

const ContextKey<std::shared_ptr<Span>> kCurrentSpan;

const std::shared_ptr<Span>& NoSpan() {
  static const std::shared_ptr<Span> span = std::make_shared<Span>(SpanContext{});
  return span;
}

}  // namespace

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return WithTypedValue(ctx, kCurrentSpan, std::move(span));
}

Context ContextWithRemoteSpanContext(const Context& ctx, const SpanContext& sc) {
  // Marks a copy, leaving the caller's sc as it was.
  SpanContext remote = sc;
  remote.remote = true;
  return ContextWithSpan(ctx, std::make_shared<Span>(std::move(remote)));
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  const std::shared_ptr<Span>* span = TypedValue(ctx, kCurrentSpan);
  // Covers both a missing entry and a null pointer stored by ContextWithSpan.
  return span && *span ? *span : NoSpan();
}

SpanContext SpanContextFromContext(const Context& ctx) {
  return SpanFromContext(ctx)->GetSpanContext();
}

std::string TraceIdHex(const Context& ctx) {
  const std::shared_ptr<Span>* span = TypedValue(ctx, kCurrentSpan);
  if (!span || !*span) return std::string(32, '0');
  return (*span)->GetSpanContext().trace_id.Hex();
}

}  // namespace platform::trace
