// Dotenv files: `KEY=value` lines, optionally preceded by `export`; `#`
// starts a comment line, and after a blank it starts a trailing comment of an
// unquoted value; values may be double-quoted (escapes \n \t \r \" \\, may
// span lines) or single-quoted (taken literally). Keys are letters, digits,
// `_`, `.` and `-`; a dotted key stands for a nested key.

#include <string>

#include "platform/config/internal/parsers.h"
#include "platform/strings/ascii.h"

namespace platform::config::internal {
namespace {

// A single pass with one cursor. Parse reads a key, the `=` and a value per round; the readers
// advance pos_ and leave the line feed that ends an entry to SkipSpace, which counts it for error
// messages. The content is borrowed and must outlive the parser.
class DotenvParser {
 public:
  explicit DotenvParser(std::string_view content) : s_(content) {}

  Result<Value> Parse() {
    Value tree{Object{}};
    for (;;) {
      SkipSpace();
      if (AtEnd()) return tree;
      if (Peek() == '#') {
        SkipToEndOfLine();
        continue;
      }
      // Only `export` followed by a blank is dropped, so `export=1` and `exporter=1` still set
      // keys of those names.
      if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() &&
          (s_[pos_ + 6] == ' ' || s_[pos_ + 6] == '\t')) {
        pos_ += 6;
        SkipBlanks();
      }
      const std::string key = ReadKey();
      SkipBlanks();
      // An empty key means that ReadKey met a character such as `?` that no key may hold, and did
      // not move.
      if (key.empty() || AtEnd() || Peek() != '=') {
        return Fail(Errorf("dotenv: line {}: expected KEY=VALUE", line_));
      }
      ++pos_;
      SkipBlanks();
      Result<std::string> value = ReadValue();
      if (!value) return Fail(value.error());
      SetPath(tree, SplitKey(key), Value(std::move(*value)));
    }
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  // No bounds check here: call it only after AtEnd() returned false.
  char Peek() const { return s_[pos_]; }

  void SkipBlanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t')) ++pos_;
  }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n')) {
      if (Peek() == '\n') ++line_;
      ++pos_;
    }
  }
  void SkipToEndOfLine() {
    while (!AtEnd() && Peek() != '\n') ++pos_;
  }

  std::string ReadKey() {
    const std::size_t start = pos_;
    while (!AtEnd()) {
      const char c = Peek();
      const bool ok = strings::IsAlnum(c) ||
                      c == '_' || c == '.' || c == '-';
      if (!ok) break;
      ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // After a quoted value only blanks and a comment may follow on its line.
  Error EndQuotedLine() {
    SkipBlanks();
    if (!AtEnd() && Peek() == '#') SkipToEndOfLine();
    // `\r` is accepted so that files with CRLF line ends work.
    if (!AtEnd() && Peek() != '\n' && Peek() != '\r') {
      return Errorf("dotenv: line {}: unexpected text after a quoted value", line_);
    }
    return {};
  }

  Result<std::string> ReadValue() {
    // Kept because line_ moves on inside a value that spans lines; an unterminated one is reported
    // where it began.
    const int start_line = line_;
    if (!AtEnd() && (Peek() == '"' || Peek() == '\'')) {
      const char quote = Peek();
      ++pos_;
      std::string out;
      for (;;) {
        if (AtEnd()) return Fail(Errorf("dotenv: line {}: unterminated quoted value", start_line));
        char c = Peek();
        ++pos_;
        if (c == quote) break;
        if (c == '\n') ++line_;
        if (quote == '"' && c == '\\' && !AtEnd()) {
          const char e = Peek();
          ++pos_;
          switch (e) {
            case 'n': c = '\n'; break;
            case 't': c = '\t'; break;
            case 'r': c = '\r'; break;
            case '"': c = '"'; break;
            case '\\': c = '\\'; break;
            // An unknown escape keeps its backslash: `"\d"` gives the two characters `\d`.
            default: out += '\\'; c = e;
          }
        }
        out += c;
      }
      if (Error err = EndQuotedLine()) return Fail(err);
      return out;
    }
    const std::size_t start = pos_;
    SkipToEndOfLine();
    std::string_view raw = s_.substr(start, pos_ - start);
    // Within the value a `#` counts only after a blank: `a#b` stays whole, while in `7000 #
    // trailing` the cut at index 5 leaves 7000 and a blank, which the next loop trims.
    for (std::size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
        raw = raw.substr(0, i);
        break;
      }
    }
    // Also drops the `\r` of a CRLF line end, which SkipToEndOfLine leaves in the value.
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) {
      raw.remove_suffix(1);
    }
    return std::string(raw);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<Value> ParseDotenv(std::string_view content) { return DotenvParser(content).Parse(); }

}  // namespace platform::config::internal
