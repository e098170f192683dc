#pragma once

// The stages of the system logger's formatter chain. Each adds one field to
// the record it formats (a per-call copy) and then calls the formatter
// inside it, passing on that formatter's failure wrapped with its own name:
//
//   WithUserId -> WithTraceId -> WithDatetime -> text formatter
//
// Immutable; safe for concurrent use.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/log/formatter.h"

namespace tools::logging::formatters {

using Inner = std::shared_ptr<const platform::log::Formatter>;

// Adds "userId", the id of the authenticated user of the record's context,
// in decimal; nothing when there is none.
class WithUserId final : public platform::log::Formatter {
 public:
  explicit WithUserId(Inner inner) : inner_(std::move(inner)) {}
  platform::Result<std::string> Format(platform::log::Entry& entry) const override;

 private:
  const Inner inner_;
};

// Adds "traceId", the trace id of the span of the record's context as 32
// lower-case hexadecimal digits; 32 zeros without context or span.
class WithTraceId final : public platform::log::Formatter {
 public:
  explicit WithTraceId(Inner inner) : inner_(std::move(inner)) {}
  platform::Result<std::string> Format(platform::log::Entry& entry) const override;

 private:
  const Inner inner_;
};

// Adds "Datetime", the time of the first formatting of the record in whole
// milliseconds since 1970-01-01T00:00:00Z; a record that has one keeps it,
// so every destination of one record gets the same text.
class WithDatetime final : public platform::log::Formatter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // clock null: the system clock.
  explicit WithDatetime(Inner inner, Clock clock = nullptr);
  platform::Result<std::string> Format(platform::log::Entry& entry) const override;

 private:
  const Inner inner_;
  const Clock clock_;
};

}  // namespace tools::logging::formatters
