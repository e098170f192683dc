/*
 * Turns a log entry into one line of text, either plain key=value pairs or a colored terminal
 * form. Format first renames clashing fields in a copy of the entry's data, then builds the line
 * in one of the two forms. Both pass field values through AppendValue, which decides on quoting,
 * while FormatTime serves the plain form alone.
 */
#include "platform/log/text_formatter.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/log/entry.h"
#include "platform/strings/ascii.h"
#include "platform/strings/quote.h"

namespace platform::log {
namespace {

bool IsPlain(unsigned char c) {
  return platform::strings::IsAlnum(static_cast<char>(c)) || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// An empty value has no character to object to, so it is written bare, as in "key=".
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsPlain(c)) return true;
  }
  return false;
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  AppendValue(out, value);
}

// The numbers are ANSI foreground colors: 37 white, 33 yellow, 31 red and 36 cyan, the last for
// info.
int LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kTrace:
      return 37;
    case Level::kWarning:
      return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      return 31;
    default:
      return 36;
  }
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += strings::Quote(value);
  } else {
    out += value;
  }
}

std::string FormatTime(const std::optional<std::chrono::system_clock::time_point>& time,
                       TimeLayout layout) {
  if (!time) return layout == TimeLayout::kRFC3339 ? "0001-01-01T00:00:00Z" : "0001-01-01 00:00:00";
  std::time_t t = std::chrono::system_clock::to_time_t(*time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (layout == TimeLayout::kDateTime) return out;
  // Index 10 is the space between date and time: the date takes indexes 0 to 9.
  out[10] = 'T';
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  // An offset of -19800 seconds has its sign taken off first, then gives 19800 / 3600 = 5 and 330
  // % 60 = 30, so "-05:30".
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

TextFormatter::TextFormatter(TextFormatterOptions options)
    : options_(std::move(options)), start_(std::chrono::system_clock::now()) {}

Result<std::string> TextFormatter::Format(Entry& entry) const {
  // Fields named like a fixed key move aside, so they cannot pass for it.
  Fields fields = entry.data;
  for (const std::string* key : {&options_.time_key, &options_.message_key, &options_.level_key}) {
    auto it = fields.find(*key);
    if (it == fields.end()) continue;
    // This overwrites a field that already has the prefixed name.
    fields.insert_or_assign("fields." + *key, std::move(it->second));
    fields.erase(*key);
  }

  std::string out;
  if (options_.colors) {
    int color = LevelColor(entry.level);
    // Four letters keep the column even: "warning" becomes "WARN".
    const std::string level = strings::ToUpper(LevelName(entry.level).substr(0, 4));
    std::string_view message = entry.message;
    // A trailing newline would otherwise split the record over two lines.
    if (message.ends_with('\n')) message.remove_suffix(1);
    // An entry without a time counts as logged at start_ and shows 0000.
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(entry.time.value_or(start_) - start_);
    out = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {:<44} ", color, level, seconds.count(), message);
    for (const auto& [key, value] : fields) {
      out += fmt::format(" \x1b[{}m{}\x1b[0m=", color, key);
      AppendValue(out, value);
    }
  } else {
    AppendPair(out, options_.time_key, FormatTime(entry.time, options_.time_layout));
    AppendPair(out, options_.level_key, LevelName(entry.level));
    if (!entry.message.empty()) AppendPair(out, options_.message_key, entry.message);
    for (const auto& [key, value] : fields) AppendPair(out, key, value);
  }
  out += '\n';
  return out;
}

}  // namespace platform::log
