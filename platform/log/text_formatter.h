#pragma once

// TextFormatter: one line of key=value pairs per record:
//   time=<time> level=<level> msg=<message> <fields by key in byte order>
// The three fixed keys can be renamed; the message pair is left out when the
// message is empty; a field whose key equals a fixed key is written as
// "fields.<key>". A value is written as it is when it is not empty and made
// only of ASCII letters, digits and - . _ / @ ^ +; otherwise it is quoted
// with backslash escapes as strings::Quote does (an empty value stays empty). With colors, the
// record is written in the short colored form for terminals instead.
// Immutable; safe for concurrent use.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/formatter.h"

namespace platform::log {

enum class TimeLayout {
  kRFC3339,   // 2006-01-02T15:04:05+03:00 in local time ("Z" for UTC)
  kDateTime,  // 2006-01-02 15:04:05 in local time, no zone
};

struct TextFormatterOptions {
  TimeLayout time_layout = TimeLayout::kRFC3339;
  std::string time_key = "time";
  std::string level_key = "level";
  std::string message_key = "msg";
  // The short colored form: LEVL[seconds since start] message  key=value...
  bool colors = false;
};

class TextFormatter final : public Formatter {
 public:
  explicit TextFormatter(TextFormatterOptions options);
  Result<std::string> Format(Entry& entry) const override;

 private:
  const TextFormatterOptions options_;
  const std::chrono::system_clock::time_point start_;
};

// Appends value to out, quoted and escaped when it needs to be (see above).
void AppendValue(std::string& out, std::string_view value);

// A time in the given layout, in the process's local time zone; Go's zero
// time ("0001-01-01 00:00:00") for a record without time.
std::string FormatTime(const std::optional<std::chrono::system_clock::time_point>& time,
                       TimeLayout layout);

}  // namespace platform::log
