#include "platform/log/text_formatter.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "platform/log/entry.h"

namespace platform::log {
namespace {

bool IsPlain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || !IsPlain(c)) return true;
  }
  return false;
}

// Decodes the UTF-8 sequence at s[i]; sets len to its length. Returns -1 for
// an invalid byte (len 1).
long DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return -1;
  long r = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    r = r << 6 | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return -1;
  }
  len = n;
  return r;
}

// Whether a non-ASCII character is printable: not a control, format or
// separator character (other than the plain blank), private-use or
// non-character.
bool IsPrintableNonAscii(long r) {
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x061C || r == 0x180E || r == 0x1680 || r == 0xFEFF) return false;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    long r = DecodeRune(s, i, len);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r < 0x80 || IsPrintableNonAscii(r)) {
      out.append(s.substr(i, len));
    } else if (r <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out += fmt::format("\\U{:08x}", r);
    }
    i += len;
  }
  out += '"';
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  AppendValue(out, value);
}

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
    AppendQuoted(out, value);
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
  out[10] = 'T';
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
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
    fields.insert_or_assign("fields." + *key, std::move(it->second));
    fields.erase(*key);
  }

  std::string out;
  if (options_.colors) {
    int color = LevelColor(entry.level);
    std::string level(LevelName(entry.level).substr(0, 4));
    for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string_view message = entry.message;
    if (message.ends_with('\n')) message.remove_suffix(1);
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
