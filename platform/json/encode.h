#pragma once

// Encoding of records declared once by their JSON shape. A record lists its
// members in output order:
//
//   struct LabelLanguage {
//     std::string region, value;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::Field("region", &LabelLanguage::region),
//                              json::Field("value", &LabelLanguage::value));
//     }
//   };
//
// The same declaration drives binding (bind.h) and validation (validate.h);
// a field may carry validation rules: Field("id", &T::id).Binding("required,gt=0").
//
// Every member is always written. std::optional is `null` when empty, so an
// absent list is std::optional<std::vector<T>> and writes `null`, while an
// empty but present one writes `[]`. Enumerations write their underlying
// value. Free-form objects (std::map with text keys, e.g. AnyObject) write
// their keys in ascending byte order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace platform::json {

template <class Record, class Member>
struct FieldDecl {
  std::string_view name;
  Member Record::*member;
  // Validation rules, comma-separated, evaluated in order: "required",
  // "gt=N", "omitempty", "dive" (the rules after it apply to each list
  // element) or the name of a rule registered with the Validator.
  std::string_view binding = {};

  constexpr FieldDecl Binding(std::string_view rules) const {
    FieldDecl f = *this;
    f.binding = rules;
    return f;
  }
};

template <class Record, class Member>
constexpr FieldDecl<Record, Member> Field(std::string_view name, Member Record::*member) {
  return {name, member};
}

template <class T>
concept DeclaredRecord = requires { T::JsonFields(); };

// A type with its own encoding provides `void WriteJson(Writer&) const`, or a
// non-const WriteJson when encoding may change the value (then it can only be
// written from a mutable value).
template <class T>
concept SelfEncoding = requires(T& t, Writer& w) { t.WriteJson(w); };

// A JSON object with text keys and values of any kind, written with its keys
// in byte order.
using AnyObject = std::map<std::string, Value, std::less<>>;

void WriteValue(Writer& w, const Value& v);

template <class T>
void Write(Writer& w, T&& v);

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace internal

template <class T>
void Write(Writer& w, T&& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (SelfEncoding<std::remove_reference_t<T>>) {
    v.WriteJson(w);
  } else if constexpr (SelfEncoding<U>) {
    static_assert(sizeof(U) == 0, "this type is written only from a mutable value");
  } else if constexpr (DeclaredRecord<U>) {
    w.BeginObject();
    std::apply(
        [&](const auto&... field) {
          ((w.Key(field.name), Write(w, v.*(field.member))), ...);
        },
        U::JsonFields());
    w.EndObject();
  } else if constexpr (std::is_same_v<U, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<U>) {
    Write(w, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    w.Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    w.Uint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<U, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<U, Value>) {
    WriteValue(w, v);
  } else if constexpr (internal::IsOptional<U>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (internal::IsVector<U>::value) {
    w.BeginArray();
    for (auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (internal::IsTextMap<U>::value) {
    w.BeginObject();
    for (auto& [key, e] : v) {
      w.Key(key);
      Write(w, e);
    }
    w.EndObject();
  } else {
    static_assert(sizeof(U) == 0, "no JSON encoding for this type");
  }
}

// Encodes v as a JSON text; fails only for values JSON cannot express. Types
// whose encoding may change them (see SelfEncoding) need a mutable v.
template <class T>
Result<std::string> Marshal(T&& v) {
  std::string out;
  Writer w(&out);
  Write(w, v);
  if (w.error()) return Fail(w.error());
  return out;
}

}  // namespace platform::json
