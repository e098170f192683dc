#pragma once

// HeadersCarrier: the headers table of an AMQP message seen as a carrier of
// text entries for the trace propagators, so a publisher can write the trace
// context into a message and a consumer read it back. A key that holds a
// value other than text reads as empty. Holds a reference to the table,
// which must outlive it; not thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "platform/amqp/table.h"
#include "platform/trace/carrier.h"

namespace tools::rabbitmq::middlewares {

class HeadersCarrier final : public platform::trace::TextMapCarrier {
 public:
  explicit HeadersCarrier(platform::amqp::Table& headers) : headers_(headers) {}

  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override;

 private:
  platform::amqp::Table& headers_;
};

}  // namespace tools::rabbitmq::middlewares
