/*
 * Writes a configuration tree as indented JSON or as YAML. Both encoders walk the tree recursively
 * and take map members in sorted order, so the output does not depend on the order in which keys
 * were inserted. JSON refuses floats that are not finite, whereas YAML has spellings for them.
 * Care is taken in YAML that floats and texts keep their kind when read back.
 */
#include "platform/config/encode.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/config/internal/parsers.h"
#include "platform/json/writer.h"

namespace platform::config {
namespace {

// The members of an object, sorted by name in byte order.
std::vector<const json::Member*> Sorted(const Object& members) {
  // Holds pointers into members, so the object must outlive the result and stay unchanged
  // meanwhile.
  std::vector<const json::Member*> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(&m);
  // Bytes compare as unsigned, so "B" sorts before "a" and ASCII before other UTF-8 text. Members
  // with equal names keep their original order.
  std::stable_sort(out.begin(), out.end(), [](const json::Member* a, const json::Member* b) {
    return a->first < b->first;
  });
  return out;
}

// Depth is the level of the value itself: its items are indented one level more and its closing
// bracket returns to depth. With indent 2, an item of a list inside the top map gets 4 spaces and
// the list's bracket 2. A false return leaves partial text in out, which EncodeJSON discards.
bool AppendJSON(std::string* out, const Value& v, int indent, int depth) {
  const auto newline = [&](int level) {
    *out += '\n';
    out->append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.kind()) {
    case Kind::kNull: *out += "null"; return true;
    case Kind::kBool: *out += v.as_bool() ? "true" : "false"; return true;
    case Kind::kInt: *out += std::to_string(v.as_int()); return true;
    case Kind::kUint: *out += std::to_string(v.as_uint()); return true;
    case Kind::kDouble: return json::AppendDouble(out, v.as_double());
    case Kind::kString: json::AppendQuoted(out, v.as_string()); return true;
    case Kind::kArray: {
      // Empty containers return early, as the general path would put a line break between the
      // brackets.
      if (v.as_array().empty()) {
        *out += "[]";
        return true;
      }
      *out += '[';
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) *out += ',';
        first = false;
        newline(depth + 1);
        if (!AppendJSON(out, item, indent, depth + 1)) return false;
      }
      newline(depth);
      *out += ']';
      return true;
    }
    case Kind::kObject: {
      if (v.as_object().empty()) {
        *out += "{}";
        return true;
      }
      *out += '{';
      bool first = true;
      for (const json::Member* m : Sorted(v.as_object())) {
        if (!first) *out += ',';
        first = false;
        newline(depth + 1);
        json::AppendQuoted(out, m->first);
        *out += ": ";
        if (!AppendJSON(out, m->second, indent, depth + 1)) return false;
      }
      newline(depth);
      *out += '}';
      return true;
    }
  }
  return false;
}

std::string FloatText(double d) {
  // Handled before the general path, which would turn the text "nan" into "nan.0".
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Gives the shortest text that reads back as the same double, so 2.0 comes out as "2" and needs
  // the suffix below, while 1.5 and 1e+30 stay as they are.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, ptr);
  // Keep it a float when read back.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void EmitYAML(YAML::Emitter& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: out << YAML::Null; break;
    case Kind::kBool: out << v.as_bool(); break;
    case Kind::kInt: out << static_cast<long long>(v.as_int()); break;
    case Kind::kUint: out << static_cast<unsigned long long>(v.as_uint()); break;
    case Kind::kDouble: out << FloatText(v.as_double()); break;
    case Kind::kString: {
      const std::string& s = v.as_string();
      // A text that would resolve to another kind when written plain is quoted, so that it stays
      // text. For the rest the emitter decides about quotes.
      if (internal::ResolvePlainScalar(s).kind() != Kind::kString) {
        out << YAML::DoubleQuoted << s;
      } else {
        out << s;
      }
      break;
    }
    case Kind::kArray:
      // Empty containers in flow form ([] and {}) stay on their key's line.
      if (v.as_array().empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const Value& item : v.as_array()) EmitYAML(out, item);
      out << YAML::EndSeq;
      break;
    case Kind::kObject:
      // Flow applies to the next container only, so later siblings keep the block form.
      if (v.as_object().empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const json::Member* m : Sorted(v.as_object())) {
        // The emitter expects exactly one value after each key, which the recursive call supplies.
        out << YAML::Key << m->first << YAML::Value;
        EmitYAML(out, m->second);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

Result<std::string> EncodeJSON(const Value& tree, int indent) {
  std::string out;
  // The float is the one failure reported here, so the message is fixed.
  if (!AppendJSON(&out, tree, indent, 0)) {
    return Fail(Error::New("json: unsupported value: a float that is not finite"));
  }
  return out;
}

Result<std::string> EncodeYAML(const Value& tree) {
  YAML::Emitter out;
  out.SetIndent(2);
  EmitYAML(out, tree);
  // The emitter remembers a failure and ignores later writes, so one check after the whole walk is
  // enough.
  if (!out.good()) return Fail(Errorf("yaml: {}", out.GetLastError()));
  // Copies the text out, because c_str points into the emitter's own buffer.
  return std::string(out.c_str(), out.size());
}

}  // namespace platform::config
