/*
 * Parses YAML with yaml-cpp into a Value tree whose root is an object. ParseYAML loads the text,
 * turns an empty document into an empty object and refuses any other root that is not a map.
 * Convert then recurses through the nodes, charging each visit to one Budget shared by the whole
 * walk. Plain scalars get their type from ResolvePlainScalar, while quoted ones stay text.
 */
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/config/internal/parsers.h"

namespace platform::config::internal {
namespace {

// Allows one sign and no leading zero: "0", "-7" and "+12" pass, "007" and "-" do not. A refused
// "007" is no float either, so it ends up as text.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// What a configuration document may expand to. Aliases let a small text
// name the same node again and again; without a budget a few hundred bytes
// expand to billions of nodes.
constexpr std::size_t kMaxNodes = 100'000;
// 16 MiB, or 16,777,216 bytes. The node limit alone would not bound memory: 17 aliases of a 1 MiB
// string are few nodes but exceed this.
constexpr std::size_t kMaxScalarBytes = 16u << 20;

// Passed by reference through the recursion, so siblings add to the same totals and an aliased
// node is charged again each time it is reached.
struct Budget {
  std::size_t nodes = 0;
  std::size_t scalar_bytes = 0;
};

Result<Value> Convert(const YAML::Node& node, Budget& budget) {
  // Counted before the node is converted: node 100,000 still passes and the next one fails.
  if (++budget.nodes > kMaxNodes) {
    return Fail(Errorf("yaml: the document expands to more than {} nodes", kMaxNodes));
  }
  if (node.Type() == YAML::NodeType::Scalar) {
    budget.scalar_bytes += node.Scalar().size();
    if (budget.scalar_bytes > kMaxScalarBytes) {
      return Fail(
          Errorf("yaml: the document expands to more than {} bytes of text", kMaxScalarBytes));
    }
  }
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar:
      // Plain scalars carry the non-specific tag "?"; quoted ones "!".
      if (node.Tag() == "?") return ResolvePlainScalar(node.Scalar());
      // A quoted "8080" stays a string here, whereas a plain 8080 becomes an integer.
      return Value(node.Scalar());
    case YAML::NodeType::Sequence: {
      Array items;
      for (const auto& item : node) {
        Result<Value> v = Convert(item, budget);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    case YAML::NodeType::Map: {
      Value tree{Object{}};
      for (const auto& member : node) {
        // Keys are taken as their text without type resolution, so a key written 1 becomes "1".
        if (!member.first.IsScalar()) {
          return Fail(Errorf("yaml: line {}: a map key is not a scalar", member.first.Mark().line + 1));
        }
        Result<Value> v = Convert(member.second, budget);
        if (!v) return v;
        tree.as_object().emplace_back(member.first.Scalar(), std::move(*v));
      }
      return tree;
    }
  }
  return Value();
}

// Whether text is a YAML float written with a point or an exponent:
// [-+]? ( .D+ | D+.D* ) ([eE][-+]?D+)?  or  [-+]? D+ [eE][-+]?D+.
bool IsPointOrExponentFloat(std::string_view text) {
  std::size_t i = 0;
  // Moves the shared cursor i past a run of digits and returns how many there were, possibly zero.
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t whole = digits();
  bool point = false;
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    point = true;
    ++i;
    fraction = digits();
  }
  // Digits on one side of the point are enough: ".5" and "5." pass, "." does not.
  if (whole == 0 && fraction == 0) return false;
  bool exponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
    exponent = true;
  }
  // The whole text must be consumed, so "1.2.3" stops at the second point and is refused.
  return i == text.size() && (point || exponent);
}

}  // namespace

Value ResolvePlainScalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Value();
  if (text == "true" || text == "True" || text == "TRUE") return Value(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value(false);
  if (IsDecimalInteger(text)) {
    std::int64_t i = 0;
    // std::from_chars accepts a leading minus but not a plus, so a plus is skipped.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    if (auto [p, ec] = std::from_chars(begin, text.data() + text.size(), i); ec == std::errc()) {
      return Value(i);
    }
    // Reached when the number does not fit std::int64_t. 9223372036854775808 still fits unsigned;
    // a negative number below the signed range fails here too and stays text, digits intact.
    std::uint64_t u = 0;
    if (auto [p, ec] = std::from_chars(begin, text.data() + text.size(), u); ec == std::errc()) {
      return Value(u);
    }
    return Value(std::string(text));
  }
  // A point or an exponent makes a float; digits alone were handled above.
  if (IsPointOrExponentFloat(text)) {
    double d = 0;
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    // A number outside the range of double, such as 1e999, fails here and is kept as text.
    if (auto [p, ec] = std::from_chars(begin, text.data() + text.size(), d); ec == std::errc()) {
      return Value(d);
    }
    return Value(std::string(text));
  }
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" ||
      text == "+.INF") {
    return Value(std::numeric_limits<double>::infinity());
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    return Value(-std::numeric_limits<double>::infinity());
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return Value(std::nan(""));
  return Value(std::string(text));
}

Result<Value> ParseYAML(std::string_view content) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    // yaml-cpp marks count from 0, hence the + 1 on both.
    return Fail(Errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  // Must come before the map check, which would refuse an empty document.
  if (doc.IsNull() || !doc.IsDefined()) return Value(Object{});
  if (!doc.IsMap()) return Fail(Error::New("yaml: the document is not a map"));
  Budget budget;
  return Convert(doc, budget);
}

}  // namespace platform::config::internal
