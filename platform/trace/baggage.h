#pragma once

// Baggage: the W3C baggage list, application-defined key=value members with
// optional properties, carried with a request across services. A plain
// value; safe to share once built.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"

namespace platform::trace {

struct BaggageProperty {
  std::string key;
  std::optional<std::string> value;  // decoded; nothing for a bare key
  friend bool operator==(const BaggageProperty&, const BaggageProperty&) = default;
};

struct BaggageMember {
  std::string key;
  std::string value;  // decoded
  std::vector<BaggageProperty> properties;
  friend bool operator==(const BaggageMember&, const BaggageMember&) = default;
};

class Baggage {
 public:
  // The empty list.
  Baggage() = default;

  // Parses a baggage header value: comma-separated members
  // key=value[;property...], blanks around keys and values allowed, keys and
  // property keys HTTP tokens, values percent-encoded octets (decoded here;
  // invalid UTF-8 becomes U+FFFD). A key given twice keeps its last value.
  // Fails, and the whole header must then be ignored, on any invalid member,
  // a header over 8192 bytes, a member over 4096 bytes or more than 180
  // members.
  static Result<Baggage> Parse(std::string_view header);

  // Adds member, or replaces the member with its key. Fails when the key or
  // a property key is not a token.
  Error SetMember(BaggageMember member);

  // The header form: members in order, values percent-encoded where needed.
  // Members that would take it past the limits Parse holds it to are left
  // out whole (a value with invalid UTF-8 grows when escaped).
  std::string String() const;
  // The member with key, or null.
  const BaggageMember* Member(std::string_view key) const;
  const std::vector<BaggageMember>& Members() const { return members_; }
  bool Empty() const { return members_.empty(); }

  friend bool operator==(const Baggage&, const Baggage&) = default;

 private:
  std::vector<BaggageMember> members_;
};

// A child of ctx that carries baggage.
Context ContextWithBaggage(const Context& ctx, Baggage baggage);
// The baggage ctx carries; empty when none.
Baggage BaggageFromContext(const Context& ctx);

}  // namespace platform::trace
