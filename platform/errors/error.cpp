/*
 * Builds and walks chains of shared nodes, each holding its cause as another Error. New and Wrap
 * create the nodes; Text, Innermost and Is follow the causes until an empty Error ends the chain.
 */
#include "platform/errors/error.h"

namespace platform {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, nullptr, nullptr}));
}

std::string Error::Text() const {
  if (!node_) return "<nil>";
  std::string out = node_->message;
  for (const Node* n = node_->cause.node_.get(); n; n = n->cause.node_.get()) {
    out += ": ";
    out += n->message;
  }
  return out;
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

Error Error::Innermost() const {
  Error e = *this;
  while (e && e.Cause()) e = e.Cause();
  return e;
}

const void* Error::PayloadIf(const std::type_info& type) const noexcept {
  // Only an exact type match hands out the pointer, since As casts it to T unchecked.
  if (!node_ || !node_->payload_type || *node_->payload_type != type) return nullptr;
  return node_->payload.get();
}

Error Wrap(Error cause, std::string message) {
  if (!cause) return cause;
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(message), std::move(cause), nullptr, nullptr}));
}

bool Is(const Error& err, const Error& target) {
  // The loop never visits an empty Error, so an empty target is settled here: it matches only an
  // empty err.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace platform
