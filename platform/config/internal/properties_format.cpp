// Java properties: one `key = value`, `key: value` or `key value` entry per
// logical line; `#` and `!` start comment lines; a line ending in an odd
// number of backslashes continues on the next line; escapes \t \n \r \f
// \uXXXX, and a backslash before any other character stands for that
// character.

#include <fmt/format.h>

#include <string>

#include "platform/config/internal/parsers.h"

namespace platform::config::internal {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Reads the logical lines of content: continuations joined, the leading
// blanks of each natural line dropped, comment and blank lines skipped.
// Each logical line keeps the number of its first natural line.
struct LogicalLine {
  int number;
  std::string text;
};

std::vector<LogicalLine> LogicalLines(std::string_view content) {
  std::vector<LogicalLine> lines;
  bool continuing = false;
  int number = 0;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view natural = content.substr(pos, end - pos);
    pos = end + 1;
    if (end + 1 < content.size() && content[end] == '\r' && content[end + 1] == '\n') ++pos;
    ++number;

    while (!natural.empty() && IsBlank(natural.front())) natural.remove_prefix(1);
    if (!continuing) {
      if (natural.empty() || natural[0] == '#' || natural[0] == '!') continue;
      lines.push_back({number, ""});
    }
    std::size_t backslashes = 0;
    while (backslashes < natural.size() && natural[natural.size() - 1 - backslashes] == '\\') {
      ++backslashes;
    }
    continuing = backslashes % 2 == 1;
    if (continuing) natural.remove_suffix(1);
    lines.back().text.append(natural);
  }
  return lines;
}

// Resolves the escapes of a key or value.
Result<std::string> Unescape(std::string_view raw, int line) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char c = raw[++i];
    switch (c) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        char32_t r = 0;
        if (raw.size() - i - 1 < 4) {
          return Fail(Errorf("properties: line {}: incomplete \\u escape", line));
        }
        for (int k = 1; k <= 4; ++k) {
          const char h = raw[i + k];
          int digit;
          if (h >= '0' && h <= '9') {
            digit = h - '0';
          } else if (h >= 'a' && h <= 'f') {
            digit = h - 'a' + 10;
          } else if (h >= 'A' && h <= 'F') {
            digit = h - 'A' + 10;
          } else {
            return Fail(Errorf("properties: line {}: invalid \\u escape", line));
          }
          r = (r << 4) | static_cast<char32_t>(digit);
        }
        AppendUtf8(&out, r);
        i += 4;
        break;
      }
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<Value> ParseProperties(std::string_view content) {
  Value tree{Object{}};
  for (const LogicalLine& line : LogicalLines(content)) {
    const std::string& text = line.text;
    // The key ends at the first unescaped separator or blank.
    std::size_t i = 0;
    while (i < text.size() && text[i] != '=' && text[i] != ':' && !IsBlank(text[i])) {
      i += (text[i] == '\\' && i + 1 < text.size()) ? 2 : 1;
    }
    const std::string_view raw_key = std::string_view(text).substr(0, i);
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '=' || text[i] == ':')) ++i;
    while (i < text.size() && IsBlank(text[i])) ++i;

    Result<std::string> key = Unescape(raw_key, line.number);
    if (!key) return Fail(key.error());
    Result<std::string> value = Unescape(std::string_view(text).substr(i), line.number);
    if (!value) return Fail(value.error());
    SetPath(tree, SplitKey(*key), Value(std::move(*value)));
  }
  return tree;
}

}  // namespace platform::config::internal
