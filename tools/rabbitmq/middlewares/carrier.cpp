/*
 * Maps text lookups and writes straight onto the message's header table, without a copy of its
 * own.
 */
#include "tools/rabbitmq/middlewares/carrier.h"

namespace tools::rabbitmq::middlewares {

std::string HeadersCarrier::Get(std::string_view key) const {
  auto it = headers_.find(std::string(key));
  // A missing key and a non-text value give the same empty string; callers cannot tell them apart.
  if (it == headers_.end()) return {};
  const std::string* text = it->second.Text();
  return text ? *text : std::string();
}

void HeadersCarrier::Set(std::string_view key, std::string_view value) {
  // Replaces an existing entry whatever type it held.
  headers_.insert_or_assign(std::string(key), platform::amqp::FieldValue(std::string(value)));
}

std::vector<std::string> HeadersCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(headers_.size());
  for (const auto& [key, value] : headers_) keys.push_back(key);
  return keys;
}

}  // namespace tools::rabbitmq::middlewares
