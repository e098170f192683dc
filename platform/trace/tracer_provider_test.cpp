/*
 * These tests drive the tracing library from the outside: each builds its own provider, starts
 * spans from a context and reads back ids, flags and attributes. Start returns a new context
 * together with the span, and parentage travels only through the context handed to the next Start.
 * Settings that would come from environment variables are supplied as maps through EnvFromMap, so
 * the expected values are spelled out beside each check.
 */
#include "platform/trace/tracer_provider.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/trace/context.h"

namespace platform::trace {
namespace {

TEST(Tracer, ChildrenContinueTheTraceOfTheirParent) {
  auto provider = TracerProvider::New({});
  Tracer tracer = provider->GetTracer("test");
  auto [root_ctx, root] = tracer.Start(Background(), "root");
  // Passing root_ctx instead of Background() is what makes this span a child; the link is not held
  // in the tracer.
  auto [child_ctx, child] = tracer.Start(root_ctx, "child", {.kind = SpanKind::kClient});

  SpanContext r = root->GetSpanContext();
  SpanContext c = child->GetSpanContext();
  EXPECT_TRUE(r.IsValid());
  EXPECT_TRUE(r.IsSampled()) << "the default sampler samples every root span";
  EXPECT_TRUE(root->IsRecording());
  EXPECT_FALSE(root->Parent().IsValid());
  EXPECT_EQ(c.trace_id, r.trace_id);
  EXPECT_NE(c.span_id, r.span_id);
  EXPECT_EQ(child->Parent(), r);
  EXPECT_EQ(child->Kind(), SpanKind::kClient);
  EXPECT_EQ(SpanFromContext(child_ctx), child);
  EXPECT_EQ(TraceIdHex(child_ctx), r.trace_id.Hex());
  EXPECT_EQ(SpanFromContext(root_ctx), root) << "the parent context is unchanged";

  // root_ctx carries a valid span, so a different trace id here can come only from new_root
  // overriding it.
  auto [other_ctx, other] = tracer.Start(root_ctx, "other", {.new_root = true});
  EXPECT_NE(other->GetSpanContext().trace_id, r.trace_id);
  EXPECT_EQ(TraceIdHex(Background()), std::string(32, '0'));
}

// Sampling decides what is recorded, not whether ids exist: an unsampled span still needs a valid
// context for its descendants to continue.
TEST(Tracer, UnsampledSpansKeepIdsButRecordNothing) {
  auto provider = TracerProvider::New({.sampler = AlwaysOff()});
  auto [ctx, span] = provider->GetTracer("test").Start(Background(), "dropped");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_TRUE(span->GetSpanContext().IsValid());
  EXPECT_FALSE(span->GetSpanContext().IsSampled());
  EXPECT_NE(TraceIdHex(ctx), std::string(32, '0'));
  span->SetAttribute("k", std::string("v"));
  EXPECT_TRUE(span->Attributes().empty());
}

TEST(Tracer, NoopProviderPassesTheParentThrough) {
  auto [root_ctx, root] = TracerProvider::Noop()->GetTracer("test").Start(Background(), "x");
  EXPECT_FALSE(root->GetSpanContext().IsValid());
  EXPECT_EQ(TraceIdHex(root_ctx), std::string(32, '0'));

  auto [parent_ctx, parent] = TracerProvider::New({})->GetTracer("t").Start(Background(), "p");
  // The two spans come from different providers. Comparing whole contexts shows that the no-op one
  // makes no span id of its own, so a real parent stays visible beneath it.
  auto [child_ctx, child] = TracerProvider::Noop()->GetTracer("t").Start(parent_ctx, "c");
  EXPECT_EQ(child->GetSpanContext(), parent->GetSpanContext());
}

TEST(Span, StatusAttributesAndLimits) {
  SpanLimits limits = SpanLimitsFromEnv(EnvFromMap(
      {{"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "2"}, {"OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", "4"}}));
  EXPECT_EQ(limits.attribute_count, 2);
  EXPECT_EQ(limits.attribute_value_length, 4);
  // A value that is not a number falls back to the default of 128 instead of failing or becoming
  // 0.
  EXPECT_EQ(
      SpanLimitsFromEnv(EnvFromMap({{"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "x"}})).attribute_count,
      128);

  auto [ctx, span] =
      TracerProvider::New({.limits = limits})->GetTracer("t").Start(Background(), "s");
  // The length limit counts bytes: h takes 1, the accented letter 2 and the first l 1, which makes
  // 4. Counting characters would have kept a second l.
  span->SetAttribute("a", std::string("h\xC3\xA9llo"));
  span->SetAttribute("b", std::int64_t{1});
  span->SetAttribute("c", true);  // over the count
  // The span already holds its two keys, yet b can still be overwritten: the count limit stops new
  // keys, not updates, and b keeps its place in the order.
  span->SetAttribute("b", std::int64_t{2});
  std::vector<Attribute> want = {{"a", std::string("h\xC3\xA9l")}, {"b", std::int64_t{2}}};
  EXPECT_EQ(span->Attributes(), want);

  // Status changes follow a precedence: unset does not clear an error, ok replaces the error and
  // drops its description, and a later error cannot displace ok.
  span->SetStatus(StatusCode::kError, "boom");
  span->SetStatus(StatusCode::kUnset);
  EXPECT_EQ(span->GetStatus(), (Status{StatusCode::kError, "boom"}));
  span->SetStatus(StatusCode::kOk, "ignored");
  span->SetStatus(StatusCode::kError, "late");
  EXPECT_EQ(span->GetStatus(), (Status{StatusCode::kOk, ""}));
  span->End();
  // A change after End has no effect, so the name stays "s".
  span->SetName("renamed");
  EXPECT_TRUE(span->Ended());
  EXPECT_EQ(span->Name(), "s");
}

TEST(Resource, DefaultsMergeWithEnvironment) {
  // One list mixes good and bad entries: spaces around a key and value are trimmed, %20 is
  // decoded, and "broken" has no equals sign.
  auto r = DefaultResource(EnvFromMap({{"OTEL_RESOURCE_ATTRIBUTES",
                                        "deployment.environment=prod, team = a%20b,broken,"
                                        "service.name=from-attrs,bad=%zz"}}));
  // The error arrives alongside a usable resource, not in place of it, so the good entries can
  // still be checked.
  EXPECT_TRUE(r.err);
  const Resource& res = r.resource;
  EXPECT_EQ(*res.Find("deployment.environment"), "prod");
  EXPECT_EQ(*res.Find("team"), "a b");
  EXPECT_EQ(*res.Find("bad"), "%zz") << "a value that does not decode is kept";
  EXPECT_EQ(*res.Find("service.name"), "from-attrs");
  EXPECT_EQ(*res.Find("telemetry.sdk.language"), "cpp");
  EXPECT_EQ(res.Find("broken"), nullptr);

  // With both variables set, the dedicated service name wins over the one in the attribute list.
  auto named = DefaultResource(
      EnvFromMap({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=a"}, {"OTEL_SERVICE_NAME", "b"}}));
  EXPECT_FALSE(named.err);
  EXPECT_EQ(*named.resource.Find("service.name"), "b");
  EXPECT_TRUE(DefaultResource(EnvFromMap({}))
                  .resource.Find("service.name")
                  ->starts_with("unknown_service:"));

  // On a shared key the second argument of Merge wins; keys found only in the first survive.
  Resource merged = Resource::Merge(named.resource, Resource({{"service.name", "r7-office"}}));
  EXPECT_EQ(*merged.Find("service.name"), "r7-office");
  EXPECT_EQ(*merged.Find("telemetry.sdk.name"), "opentelemetry");
}

}  // namespace
}  // namespace platform::trace
