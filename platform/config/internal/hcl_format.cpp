// HCL (and .tfvars) documents, the part a configuration needs: attributes
// `key = value`, nested blocks `name { ... }` and labelled blocks
// `name "label" { ... }`, object values `{ ... }`, lists `[a, b]`, texts in
// double quotes with escapes, integers and floats, true and false, and the
// comments `#`, `//` and `/* */`. A dotted attribute name stands for a
// nested key; blocks with the same name merge.

#include <cctype>
#include <charconv>
#include <string>

#include "platform/config/internal/parsers.h"
#include "platform/strings/ascii.h"

namespace platform::config::internal {
namespace {

// Recursive descent with one cursor: ParseBody reads the items of a map and ParseValue reads one
// value, calling ParseBody again for `{ ... }`. Errors take their position from pos_, so a method
// that fails must leave pos_ at the spot to report. The content is borrowed and must outlive the
// parser.
class HclParser {
 public:
  explicit HclParser(std::string_view content) : s_(content) {}

  Result<Value> Parse() {
    Value tree{Object{}};
    if (Error err = ParseBody(tree, /*closing=*/'\0')) return Fail(err);
    return tree;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Gives '\0' at the end, so callers can compare the next character without testing AtEnd()
  // first.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

  Error Expected(std::string_view what) const {
    int line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Errorf("hcl: line {}, column {}: expected {}", line, column, what);
  }

  // Skips blanks, line ends and comments.
  Error SkipSpace() {
    while (!AtEnd()) {
      const char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || s_.substr(pos_).starts_with("//")) {
        while (!AtEnd() && Peek() != '\n') ++pos_;
      } else if (s_.substr(pos_).starts_with("/*")) {
        const std::size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Expected("the end of the comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  static bool IsIdentStart(char c) { return strings::IsLetter(c) || c == '_'; }
  static bool IsIdentChar(char c) {
    return IsIdentStart(c) || strings::IsDigit(c) || c == '-' || c == '.';
  }

  std::string ReadIdent() {
    const std::size_t start = pos_;
    while (!AtEnd() && IsIdentChar(Peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Reads a double-quoted text; pos_ is at the opening quote.
  Result<std::string> ReadString() {
    ++pos_;
    std::string out;
    for (;;) {
      if (AtEnd() || Peek() == '\n') return Fail(Expected("the closing quote of the text"));
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd()) return Fail(Expected("an escape"));
      const char e = s_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'u' ? 4 : 8;
          std::uint32_t r = 0;
          const char* first = s_.data() + pos_;
          if (s_.size() - pos_ < digits ||
              std::from_chars(first, first + digits, r, 16).ptr != first + digits || r > 0x10FFFF) {
            return Fail(Expected("hexadecimal digits of a \\u escape"));
          }
          pos_ += digits;
          AppendUtf8(&out, r);
          break;
        }
        default:
          --pos_;
          return Fail(Expected("a known escape"));
      }
    }
  }

  Result<Value> ReadNumber() {
    const std::size_t start = pos_;
    if (Peek() == '-' || Peek() == '+') ++pos_;
    const bool hex = s_.substr(pos_).starts_with("0x");
    if (hex) pos_ += 2;
    // Letters are taken too, so `12ab` is one token that fails as a whole instead of the number 12
    // followed by a name. A sign inside counts only after `e` or `E`.
    while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '.' ||
                        ((Peek() == '-' || Peek() == '+') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))) {
      ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    const bool negative = text.starts_with('-');
    if (text.starts_with('+') || negative) text.remove_prefix(1);
    if (hex) text.remove_prefix(2);
    const char* end = text.data() + text.size();
    std::int64_t i = 0;
    // from_chars takes neither `+` nor `0x`, hence the stripping; the sign is put back on the
    // result, so `-0x1F` parses 1F as 31 and gives -31. The whole token must be used up: `1.5`
    // stops at the point and goes on to the float branch, as does a decimal integer too large for
    // 64 bits.
    if (auto [p, ec] = std::from_chars(text.data(), end, i, hex ? 16 : 10); ec == std::errc() && p == end) {
      return Value(negative ? -i : i);
    }
    double d = 0;
    if (!hex) {
      if (auto [p, ec] = std::from_chars(text.data(), end, d); ec == std::errc() && p == end) {
        return Value(negative ? -d : d);
      }
    }
    pos_ = start;
    return Fail(Expected("a number"));
  }

  Result<Value> ParseValue() {
    if (Error err = SkipSpace()) return Fail(err);
    const char c = Peek();
    if (c == '"') {
      Result<std::string> text = ReadString();
      if (!text) return Fail(text.error());
      return Value(std::move(*text));
    }
    if (c == '{') {
      ++pos_;
      Value tree{Object{}};
      if (Error err = ParseBody(tree, '}')) return Fail(err);
      return tree;
    }
    if (c == '[') {
      ++pos_;
      Array items;
      for (;;) {
        if (Error err = SkipSpace()) return Fail(err);
        // Tested at the start of each round, which allows both `[]` and a comma before the closing
        // bracket.
        if (Peek() == ']') {
          ++pos_;
          return Value(std::move(items));
        }
        Result<Value> item = ParseValue();
        if (!item) return item;
        items.push_back(std::move(*item));
        if (Error err = SkipSpace()) return Fail(err);
        if (Peek() == ',') {
          ++pos_;
        } else if (Peek() != ']') {
          return Fail(Expected("',' or ']'"));
        }
      }
    }
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return ReadNumber();
    if (IsIdentStart(c)) {
      const std::size_t start = pos_;
      const std::string word = ReadIdent();
      if (word == "true") return Value(true);
      if (word == "false") return Value(false);
      // Other bare words are not values; going back makes the error point at the word's start.
      pos_ = start;
    }
    return Fail(Expected("a value"));
  }

  // Parses items up to `closing` ('\0': the end of the document) into tree.
  Error ParseBody(Value& tree, char closing) {
    for (;;) {
      if (Error err = SkipSpace()) return err;
      // Running out of text is a regular end only at the top level; within braces it is an error.
      if (AtEnd()) return closing == '\0' ? Error{} : Expected(std::string("'") + closing + "'");
      if (Peek() == closing) {
        ++pos_;
        return {};
      }
      // The item's key: a name (dots nest) or a quoted text.
      std::vector<std::string> path;
      if (Peek() == '"') {
        Result<std::string> key = ReadString();
        if (!key) return key.error();
        // A quoted key stays one step of the path, so `"a.b"` is a single key while `a.b` nests.
        path.push_back(std::move(*key));
      } else if (IsIdentStart(Peek())) {
        path = SplitKey(ReadIdent());
      } else {
        return Expected("a key");
      }
      if (Error err = SkipSpace()) return err;

      Value value;
      if (Peek() == '=') {
        ++pos_;
        Result<Value> v = ParseValue();
        if (!v) return v.error();
        value = std::move(*v);
      } else {
        // A block: labels, then a body.
        while (Peek() == '"' || IsIdentStart(Peek())) {
          if (Peek() == '"') {
            Result<std::string> label = ReadString();
            if (!label) return label.error();
            path.push_back(std::move(*label));
          } else {
            // Labels become further path steps: `service "web" { port = 1 }` sets port under web
            // under service. A bare label is not split at its points.
            path.push_back(ReadIdent());
          }
          if (Error err = SkipSpace()) return err;
        }
        if (Peek() != '{') return Expected("'=' or '{'");
        ++pos_;
        value = Value(Object{});
        if (Error err = ParseBody(value, '}')) return err;
      }
      Value item{Object{}};
      SetPath(item, path, std::move(value));
      // Merging, rather than setting in place, lets `http { host = "a" }` and a later `http { port
      // = 1 }` both contribute to one http map.
      DeepMerge(tree, item);

      if (Error err = SkipSpace()) return err;
      // The comma is optional, so one loop serves inline objects and blocks with items on lines of
      // their own.
      if (Peek() == ',') ++pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Value> ParseHCL(std::string_view content) { return HclParser(content).Parse(); }

}  // namespace platform::config::internal
