/*
 * Supplies the parts of JSON binding that do not depend on the bound type: error texts, name
 * matching and the conversion of free-form values. The binding templates push each record member
 * before binding its value and pop it afterwards, so an error built in between can name the whole
 * path. BindState is thus a stack that mirrors the recursion, and a TypeError has to be made
 * before the matching Pop.
 */
#include "platform/json/bind.h"

#include "platform/strings/ascii.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace platform::json {

bool IsUnmarshalTypeError(const Error& err) { return As<UnmarshalTypeError>(err) != nullptr; }

Error BindState::TypeError(const Value& v, std::string type) const {
  return TypeError(std::string(KindName(v)), std::move(type));
}

// The record is the innermost one, but the path starts at the outermost. With "query" of Request
// and then "limit" of Query pushed, the text says "Go struct field Query.query.limit". An empty
// stack means the top value itself did not fit.
Error BindState::TypeError(std::string found, std::string type) const {
  UnmarshalTypeError payload{std::move(found), std::move(type), {}, {}};
  std::string text = "json: cannot unmarshal " + payload.value;
  if (fields_.empty()) {
    text += " into Go value of type " + payload.type;
  } else {
    payload.record = RecordTypeName(*records_.back(), false);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) payload.field += '.';
      payload.field += fields_[i];
    }
    text += " into Go struct field " + payload.record + "." + payload.field + " of type " +
            payload.type;
  }
  return Error::WithPayload(std::move(text), std::move(payload));
}

// Keeps a view of the name, not a copy, so the name must outlive the matching Pop. Both vectors
// change together, which lets TypeError use records_.back() whenever fields_ is not empty.
void BindState::Push(std::string_view name, const std::type_info& record) {
  fields_.push_back(name);
  records_.push_back(&record);
}

void BindState::Pop() {
  fields_.pop_back();
  records_.pop_back();
}

Value AnyValue(const Value& v) { return AnyValue(Value(v)); }

Value AnyValue(Value&& v) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kUint:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return Value(v.to_double());
    case Kind::kArray: {
      Array out = std::move(v.as_array());
      for (Value& e : out) e = AnyValue(std::move(e));
      return Value(std::move(out));
    }
    case Kind::kObject: {
      Object members = std::move(v.as_object());
      for (Member& m : members) m.second = AnyValue(std::move(m.second));
      // The sort must be stable: equal keys keep their input order, so the last of a run is the
      // last one in the input. Members b:1, a:2, a:3 sort to a:2, a:3, b:1 and leave a:3, b:1.
      std::stable_sort(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return a.first < b.first; });
      // Of equal keys the last one counts, as when it overwrites the others.
      Object out;
      out.reserve(members.size());
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        out.push_back(std::move(members[i]));
      }
      return Value(std::move(out));
    }
    default:
      return std::move(v);
  }
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

std::string RecordTypeName(const std::type_info& type, bool qualified) {
  int status = 0;
  // __cxa_demangle allocates with malloc, hence free as the deleter. If it fails, the raw type
  // name is used.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string full = status == 0 && demangled ? demangled.get() : type.name();
  // Split "a::b::(anonymous namespace)::Name" into its named components.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = full.find("::", start);
    std::string part = full.substr(start, end == std::string::npos ? end : end - start);
    if (part != "(anonymous namespace)") parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  // For "platform::json::(anonymous namespace)::Row" the parts are platform, json and Row, giving
  // "json.Row" when qualified and "Row" otherwise.
  if (!qualified || parts.size() < 2) return parts.back();
  return parts[parts.size() - 2] + "." + parts.back();
}

namespace internal {

using strings::EqualFold;

// Two passes let an exact match win over an earlier name that differs only in case: with "ID" and
// "id" declared, key "id" gives 1 and "Id" gives 0.
std::size_t MatchField(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (EqualFold(names[i], key)) return i;
  }
  return names.size();
}

// Integers are printed from their integer form, since a detour through double could change the
// digits of large ones.
std::string NumberText(const Value& v) {
  std::string out = "number ";
  switch (v.kind()) {
    case Kind::kInt:
      out += std::to_string(v.as_int());
      break;
    case Kind::kUint:
      out += std::to_string(v.as_uint());
      break;
    default:
      AppendDouble(&out, v.to_double());
  }
  return out;
}

}  // namespace internal
}  // namespace platform::json
