#pragma once

// RoundTripper: the transport of the outbound client, the stage that takes a
// finished request and returns the response. Stages (logging, trace
// injection) implement it and hold the next transport, which they own:
//
//   class CountingTransport final : public RoundTripper {
//    public:
//     explicit CountingTransport(std::unique_ptr<RoundTripper> next) : next_(std::move(next)) {}
//     Result<Response> RoundTrip(OutboundRequest& request) override {
//       request.headers.Set("X-Call", std::to_string(++calls_));
//       return next_->RoundTrip(request);
//     }
//    private:
//     std::unique_ptr<RoundTripper> next_;
//     std::atomic<int> calls_{0};
//   };
//
// and the client composes them once: client.WrapTransport(...).

#include <functional>
#include <memory>
#include <string>

#include "platform/errors/error.h"
#include "platform/http/outbound_request.h"
#include "platform/http/response.h"

namespace platform::http {

class RoundTripper {
 public:
  RoundTripper() = default;
  virtual ~RoundTripper() = default;
  RoundTripper(const RoundTripper&) = delete;
  RoundTripper& operator=(const RoundTripper&) = delete;

  // Sends request and returns the response as soon as its header part has
  // arrived; the caller owns the response and reads and closes its body.
  // Any status is a response, not an error. Fails when no response could be
  // had: a URL that does not parse, a connection or protocol failure, or the
  // request's context ending (the error then holds ErrCanceled or
  // ErrDeadlineExceeded). May change request on the way. Implementations are
  // safe for concurrent use.
  [[nodiscard]] virtual Result<Response> RoundTrip(OutboundRequest& request) = 0;
};

using RoundTripFunc = std::function<Result<Response>(OutboundRequest& request)>;

// A RoundTripper that calls fn; fn must be safe for concurrent use.
std::unique_ptr<RoundTripper> TransportFunc(RoundTripFunc fn);

// Payload of the errors a transport returns when the exchange failed on the
// network; found with As<TransportError>(err).
struct TransportError {
  enum class Kind {
    kBadRequest,  // the request cannot be sent: bad URL, method or header
    kResolve,     // the host name did not resolve
    kConnect,     // no connection: refused, unreachable, connect timed out
    kTls,         // TLS handshake or certificate verification failed
    kSend,        // the connection failed while sending the request
    kReceive,     // the connection failed or the answer broke off while receiving
    kProtocol,    // the answer is not valid HTTP, too many redirects, or a refused redirect
    kStalled,     // no byte moved either way for longer than the stall limit
    kOther,       // anything else
  };
  Kind kind = Kind::kOther;
};

}  // namespace platform::http
