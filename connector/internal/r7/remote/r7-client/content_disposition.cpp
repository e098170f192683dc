/*
 * Parses a header value of the form "type; name=value; ..." into a lower-case type and a map of
 * parameters. ParseMediaType cuts off the type at the first semicolon and then walks the rest. The
 * consuming helpers return what they took together with the remaining view, and the loop advances
 * by replacing rest. Starred parameters are gathered apart and decoded only after the whole value
 * has parsed, so the order in which the two forms arrive does not matter.
 */
#include "connector/internal/r7/remote/r7-client/content_disposition.h"

#include <optional>
#include <utility>

#include "platform/strings/ascii.h"

namespace r7_client {
namespace {

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}
// Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the lower
// bound, as positive ones the upper.
bool IsTokenChar(char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

std::string_view TrimLeft(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}
std::string_view Trim(std::string_view v) {
  v = TrimLeft(v);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The leading token of v and what follows it.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  std::size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  return {v.substr(0, n), v.substr(n)};
}

// A token or a quoted string; nullopt when neither starts v.
std::optional<std::pair<std::string, std::string_view>> ConsumeValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    auto [token, rest] = ConsumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::make_pair(std::string(token), rest);
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return std::make_pair(out, v.substr(i + 1));
    // The byte after a backslash is taken literally, so \" does not close the string. A backslash
    // in last place is kept, and the loop then ends as unterminated.
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    out += c;
  }
  return std::nullopt;  // unterminated
}

using platform::strings::HexValue;

// charset'language'percent-encoded, in UTF-8 or US-ASCII; nullopt otherwise.
std::optional<std::string> DecodeExtended(std::string_view v) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = platform::strings::ToLower(v.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string_view encoded = v.substr(second + 1);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // Both hex digits must be present: in "a%2" the sign is at 1 and 1 + 2 reaches the size 3, so
    // decoding fails.
    if (i + 2 >= encoded.size()) return std::nullopt;
    int hi = HexValue(encoded[i + 1]), lo = HexValue(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

platform::Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType result;
  auto semi = value.find(';');
  // Without a semicolon semi is npos, and substr then takes the whole value.
  auto [type, type_rest] = ConsumeToken(Trim(value.substr(0, semi)));
  if (type.empty()) return platform::Fail(platform::Error::New("mime: no media type"));
  // Text left after the token, such as "/html" in "text/html", fails the parse.
  if (!type_rest.empty()) {
    return platform::Fail(platform::Error::New("mime: expected slash after first token"));
  }
  result.type = platform::strings::ToLower(type);

  std::map<std::string, std::string> extended;
  // rest keeps its leading semicolon, so the first parameter passes the same check as later ones.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  while (true) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    const auto invalid = platform::Error::New("mime: invalid media parameter");
    if (rest.front() != ';') return platform::Fail(invalid);
    rest = TrimLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";"
    auto [name_token, after_name] = ConsumeToken(rest);
    if (name_token.empty()) return platform::Fail(invalid);
    std::string name = platform::strings::ToLower(name_token);
    after_name = TrimLeft(after_name);
    if (after_name.empty() || after_name.front() != '=') return platform::Fail(invalid);
    auto parsed = ConsumeValue(TrimLeft(after_name.substr(1)));
    if (!parsed) return platform::Fail(invalid);
    rest = parsed->second;

    // Duplicates are looked up per map, so filename and filename* may appear together but neither
    // may appear twice.
    auto& target = name.ends_with('*') ? extended : result.params;
    if (target.contains(name)) {
      return platform::Fail(platform::Error::New("mime: duplicate parameter name"));
    }
    target.emplace(std::move(name), std::move(parsed->first));
  }
  for (auto& [name, raw] : extended) {
    // A value that does not decode is skipped without an error, which leaves a plain parameter of
    // that name in place.
    if (auto decoded = DecodeExtended(raw)) {
      result.params.insert_or_assign(name.substr(0, name.size() - 1), std::move(*decoded));
    }
  }
  return result;
}

}  // namespace r7_client
