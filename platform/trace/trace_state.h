#pragma once

// TraceState: the vendor entries of a W3C tracestate header, an ordered list
// of at most 32 key=value members with unique keys. A plain value; safe to
// share once built.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"

namespace platform::trace {

class TraceState {
 public:
  // The empty list.
  TraceState() = default;

  // Parses a tracestate header value. Empty members (",,") are skipped and
  // blanks around members are allowed. Fails, and the whole header must then
  // be ignored, on a member without "=", an invalid key or value, a key given
  // twice or more than 32 members.
  static Result<TraceState> Parse(std::string_view header);

  // The header form: members joined with ",", in order.
  std::string String() const;
  bool Empty() const { return members_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& Members() const { return members_; }

  friend bool operator==(const TraceState&, const TraceState&) = default;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace platform::trace
