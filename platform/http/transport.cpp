#include "platform/http/transport.h"

namespace platform::http {

namespace {

class FuncTransport final : public RoundTripper {
 public:
  explicit FuncTransport(RoundTripFunc fn) : fn_(std::move(fn)) {}
  Result<Response> RoundTrip(OutboundRequest& request) override { return fn_(request); }

 private:
  const RoundTripFunc fn_;
};

}  // namespace

std::unique_ptr<RoundTripper> TransportFunc(RoundTripFunc fn) {
  return std::make_unique<FuncTransport>(std::move(fn));
}

}  // namespace platform::http
