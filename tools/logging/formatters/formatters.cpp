/*
 * Stamps user id, trace id and time into a record's data on the way to the formatter that renders
 * it. A Format call here sets its field first and then goes through FormatInner, because the text
 * is made at the innermost stage and a field added afterwards would miss it. The stages share
 * nothing but the record: user and trace come from its context, the time from a clock.
 */
#include "tools/logging/formatters/formatters.h"

#include <string>

#include "platform/log/entry.h"
#include "platform/trace/context.h"
#include "tools/authentication/authentication.h"

namespace tools::logging::formatters {
namespace {

// Returns the inner text untouched, or its error with wrap_message put in front, so a failure deep
// in the chain names the stages it passed through.
platform::Result<std::string> FormatInner(const Inner& inner, platform::log::Entry& entry,
                                          const char* wrap_message) {
  platform::Result<std::string> text = inner->Format(entry);
  if (!text) return platform::Fail(platform::Wrap(std::move(text).error(), wrap_message));
  return text;
}

}  // namespace

platform::Result<std::string> WithUserId::Format(platform::log::Entry& entry) const {
  if (entry.context) {
    // Without an authenticated user the data stays as it is, and the line simply has no userId.
    if (auto info = authentication::MustGetAuthenticatedInfo(*entry.context)) {
      entry.data.insert_or_assign("userId", std::to_string(info->Id));
    }
  }
  return FormatInner(inner_, entry, "tools formatters WithUserId Format Format failed");
}

platform::Result<std::string> WithTraceId::Format(platform::log::Entry& entry) const {
  // Overwrites a traceId already in the data. The zeros keep the key present even for a record
  // without a context.
  entry.data.insert_or_assign("traceId", entry.context ? platform::trace::TraceIdHex(*entry.context)
                                                       : std::string(32, '0'));
  return FormatInner(inner_, entry, "tools formatters WithTraceId Format Format failed");
}

// An empty std::function throws when called, so a null clock is replaced here and Format can call
// clock_ unchecked.
WithDatetime::WithDatetime(Inner inner, Clock clock)
    : inner_(std::move(inner)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

platform::Result<std::string> WithDatetime::Format(platform::log::Entry& entry) const {
  if (!entry.data.contains("Datetime")) {
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
    // Fractions of a millisecond are cut off: 1741933613.0049 s after the epoch gives
    // "1741933613004".
    entry.data.emplace("Datetime", std::to_string(static_cast<std::int64_t>(millis)));
  }
  return FormatInner(inner_, entry, "tools formatters WithDatetime Format Format failed");
}

}  // namespace tools::logging::formatters
