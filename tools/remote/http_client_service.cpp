/*
 * Creates an HTTP client whose transport is built up in layers by options, each wrapping the one
 * already there. The tracing layer opens a client span for each request, writes its context into
 * the outgoing headers and calls the next layer. A failed exchange ends the span at once;
 * otherwise the span passes to the response body, so it also covers the time spent reading.
 * Callers must therefore read the body to its end or close it for the span to finish.
 */
#include "tools/remote/http_client_service.h"

#include <atomic>

#include "platform/trace/context.h"
#include "platform/trace/propagation.h"
#include "platform/trace/tracer_provider.h"

namespace tools::remote {

using platform::http::Body;
using platform::http::Client;
using platform::http::OutboundRequest;
using platform::http::Response;
using platform::http::RoundTripper;

namespace {

class httpClintService final : public HTTPClientService {
 public:
  Client& GetClient() const override { return client_; }

 private:
  // Mutable because GetClient is const yet hands out a client that the options modify.
  mutable Client client_;
};

// The request's headers as seen by the propagators.
class HeadersCarrier final : public platform::trace::TextMapCarrier {
 public:
  // Borrows the headers, so the carrier must not outlive the request; Set changes the request
  // itself.
  explicit HeadersCarrier(platform::http::Headers& headers) : headers_(headers) {}
  std::string Get(std::string_view key) const override { return std::string(headers_.Get(key)); }
  void Set(std::string_view key, std::string_view value) override { headers_.Set(key, value); }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& f : headers_.fields()) keys.emplace_back(f.first);
    return keys;
  }

 private:
  platform::http::Headers& headers_;
};

// A response body that ends the exchange's span at its end, on a failed
// read, or on close, whichever comes first.
class SpanEndingBody final : public platform::http::ForwardingBody {
 public:
  SpanEndingBody(std::unique_ptr<Body> inner, std::shared_ptr<platform::trace::Span> span)
      : ForwardingBody(std::move(inner)), span_(std::move(span)) {}

 protected:
  platform::Result<std::size_t> DoRead(const platform::Context& ctx, std::span<char> out) override {
    auto n = ForwardingBody::DoRead(ctx, out);
    if (!n) {
      span_->SetStatus(platform::trace::StatusCode::kError, n.error().Text());
      span_->End();
    } else if (*n == 0 && !out.empty()) {
      // Zero bytes mean the end of the body only if there was room to read into; a read into an
      // empty buffer leaves the span open.
      span_->End();
    }
    return n;
  }
  platform::Error DoClose() override {
    auto err = ForwardingBody::DoClose();
    // Covers the caller that stops reading before the end.
    span_->End();
    return err;
  }

 private:
  std::shared_ptr<platform::trace::Span> span_;
};

class TraceTransport final : public RoundTripper {
 public:
  explicit TraceTransport(std::unique_ptr<RoundTripper> next) : next_(std::move(next)) {}

  platform::Result<Response> RoundTrip(OutboundRequest& request) override {
    auto [ctx, span] = platform::trace::GetTracer("tools/remote")
                           .Start(request.ctx, "HTTP " + request.method,
                                  {.kind = platform::trace::SpanKind::kClient,
                                   .attributes = {{"http.method", request.method}}});
    HeadersCarrier carrier(request.headers);
    // Uses the new span's context, not the caller's, so the receiver's spans become children of
    // this one.
    platform::trace::GetTextMapPropagator()->Inject(ctx, carrier);
    OutboundRequest& out = request;
    Context parent = std::move(out.ctx);
    // The next layer takes the context from the request, so the span's context is swapped in for
    // the call.
    out.ctx = std::move(ctx);
    auto resp = next_->RoundTrip(out);
    // The caller's request keeps its own context.
    out.ctx = std::move(parent);
    if (!resp) {
      span->SetStatus(platform::trace::StatusCode::kError, resp.error().Text());
      span->End();
      return resp;
    }
    span->SetAttribute("http.status_code", std::int64_t{resp->status_code});
    // A 503 marks the span as failed, while a 404 is recorded only as its status code.
    if (resp->status_code >= 500) span->SetStatus(platform::trace::StatusCode::kError);
    // The body shares ownership of the span, which has to live on after this call returns.
    resp->body = std::make_unique<SpanEndingBody>(std::move(resp->body), span);
    return resp;
  }

 private:
  using Context = platform::Context;
  const std::unique_ptr<RoundTripper> next_;
};

}  // namespace

std::unique_ptr<HTTPClientService> NewHTTPClientService(const std::vector<Option>& options) {
  auto service = std::make_unique<httpClintService>();
  // Order matters: a later option wraps the earlier ones and sees the request first. With
  // WithLogger before WithTraceInjection, the logging layer receives headers that already carry
  // the trace.
  for (const auto& option : options) option.apply(service->GetClient());
  return service;
}

Option WithLogger(LoggerConfig config) {
  // The option owns its copy of config, so it can be applied after the caller's is gone.
  return Option([config = std::move(config)](Client& client) {
    client.WrapTransport([&config](std::unique_ptr<RoundTripper> current) {
      return NewTransport(std::move(current), config);
    });
  });
}

std::unique_ptr<RoundTripper> NewTraceTransport(std::unique_ptr<RoundTripper> next) {
  return std::make_unique<TraceTransport>(std::move(next));
}

Option WithTraceInjection() {
  return Option([](Client& client) { client.WrapTransport(NewTraceTransport); });
}

}  // namespace tools::remote
