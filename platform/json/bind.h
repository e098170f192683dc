#pragma once

// Binding of JSON values into records declared with JsonFields() (see
// encode.h), with the rules of the plugin protocol's decoder:
// - an object member is matched to the record member of the same name, or
//   else to the first whose name is equal without regard to ASCII letter case;
//   members the record does not declare are ignored;
// - `null` leaves a member as it is, except that it empties an optional, a
//   list, a map or a Value;
// - a value of the wrong JSON kind, a number with a fraction or exponent for
//   an integer member, or a number outside the member's range fails the
//   whole binding with an UnmarshalTypeError, whose text reads like
//   "json: cannot unmarshal string into Go struct field GetRowsRequest.sort_order of type int8";
// - a Value member takes any JSON value, numbers as 64-bit floats (AnyValue).
// On failure the record may hold part of the input; discard it.
// Binding from a Value that is given up (Bind(std::move(v), ...), Decode)
// moves its texts into the record and frees each list element once it is
// bound, so the input and the record are not both held whole.
//
// A type with its own binding provides
//   platform::Error BindJson(const platform::json::Value&, platform::json::BindState&);

#include <array>
#include <cstdint>
#include <concepts>
#include <limits>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/encode.h"
#include "platform/json/shape.h"
#include "platform/json/stream_reader.h"
#include "platform/json/value.h"

namespace platform::json {

// Payload of a binding error for a value of the wrong kind or range.
struct UnmarshalTypeError {
  std::string value;   // what was found: "string", "number", "number 300", "bool", "array", "object"
  std::string type;    // the member's type in the decoder's terms: "int8", "[]types.FieldValue"
  std::string record;  // the innermost record holding the member; empty for the top value
  std::string field;   // the declared names from the top record down, joined by "."
};
bool IsUnmarshalTypeError(const Error& err);

// The position of a binding in the record tree, for error texts.
// Not thread-safe; one per binding.
class BindState {
 public:
  // An UnmarshalTypeError for value v (named by its JSON kind) meeting a
  // member whose type is named `type`.
  [[nodiscard]] Error TypeError(const Value& v, std::string type) const;
  // The same with the found value described explicitly ("number 300").
  [[nodiscard]] Error TypeError(std::string found, std::string type) const;

  // Entering and leaving a member `name` of the record of type `record`.
  void Push(std::string_view name, const std::type_info& record);
  void Pop();

 private:
  std::vector<std::string_view> fields_;
  std::vector<const std::type_info*> records_;
};

// Converts v for a member that takes any value: numbers become 64-bit
// floats and object members are ordered by key (the last of equal keys
// kept), as free-form objects are written in key order.
Value AnyValue(const Value& v);
// The same, reusing v's texts and containers.
Value AnyValue(Value&& v);

// The kind of v as the decoder names it in errors: "string", "number", ...
std::string_view KindName(const Value& v);

// The name of a declared type for error texts, e.g. "plugin_client.GetRowsRequest"
// (qualified) or "GetRowsRequest".
std::string RecordTypeName(const std::type_info& type, bool qualified);

template <class T>
concept SelfBinding = requires(T& t, const Value& v, BindState& st) {
  { t.BindJson(v, st) } -> std::same_as<Error>;
};

namespace internal {

// Index of the declared name matching key (exactly, else without regard to
// ASCII case), or names.size() when none does.
std::size_t MatchField(std::span<const std::string_view> names, std::string_view key);

// The text of a number for "number <text>" in error messages.
std::string NumberText(const Value& v);

template <class T>
std::string GoTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return GoTypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + GoTypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + GoTypeName<typename T::value_type>();
  } else if constexpr (IsTextMap<T>::value) {
    return "map[string]" + GoTypeName<typename T::mapped_type>();
  } else {
    return RecordTypeName(typeid(T), true);
  }
}

template <class R, class M>
M MemberType(const FieldDecl<R, M>&);

// The names a record declares, in declaration order.
template <DeclaredRecord T>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
    T::JsonFields());

}  // namespace internal

// The shape that binding a T reads (see shape.h): what BindValue below
// looks at of a value, and nothing more.
template <class T>
const Shape& ShapeOf();

namespace internal {

template <DeclaredRecord T>
inline constexpr auto kFieldShapes = std::apply(
    [](const auto&... f) {
      return std::array<ShapeRef, sizeof...(f)>{&ShapeOf<decltype(MemberType(f))>...};
    },
    T::JsonFields());

template <class T>
constexpr Shape MakeShape() {
  if constexpr (SelfBinding<T> || std::is_same_v<T, Value>) {
    return {};
  } else if constexpr (IsOptional<T>::value) {
    return MakeShape<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return {.kind = Shape::Kind::kList, .element = &ShapeOf<typename T::value_type>};
  } else if constexpr (IsTextMap<T>::value) {
    return {.kind = Shape::Kind::kMap, .element = &ShapeOf<typename T::mapped_type>};
  } else if constexpr (DeclaredRecord<T>) {
    return {.kind = Shape::Kind::kRecord, .names = kFieldNames<T>, .members = kFieldShapes<T>};
  } else {
    return {.kind = Shape::Kind::kScalar};
  }
}

template <class T>
inline constexpr Shape kShape = MakeShape<T>();

}  // namespace internal

template <class T>
const Shape& ShapeOf() {
  return internal::kShape<T>;
}

namespace internal {

// V is Value when the input is given up, const Value when it is kept: texts
// are then moved, or copied, through std::move(v.as_string()).
template <class V>
concept BindInput = std::is_same_v<std::remove_const_t<V>, Value>;

template <BindInput V, class T>
Error BindValue(V& v, T& out, BindState& st);

template <class I>
Error BindInteger(const Value& v, I& out, BindState& st, std::string type) {
  switch (v.kind()) {
    case Kind::kInt:
      if (!std::in_range<I>(v.as_int())) return st.TypeError(NumberText(v), std::move(type));
      out = static_cast<I>(v.as_int());
      return {};
    case Kind::kUint:
      if (!std::in_range<I>(v.as_uint())) return st.TypeError(NumberText(v), std::move(type));
      out = static_cast<I>(v.as_uint());
      return {};
    case Kind::kDouble:
      return st.TypeError(NumberText(v), std::move(type));
    default:
      return st.TypeError(v, std::move(type));
  }
}

template <class Tuple, class F, std::size_t... I>
Error VisitField(const Tuple& fields, std::size_t index, F&& f, std::index_sequence<I...>) {
  Error err;
  ((index == I ? (void)(err = f(std::get<I>(fields))) : void()), ...);
  return err;
}

template <BindInput V, class T>
Error BindRecord(V& v, T& out, BindState& st) {
  if (v.kind() != Kind::kObject) return st.TypeError(v, GoTypeName<T>());
  static constexpr auto kFields = T::JsonFields();
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_const_t<decltype(kFields)>>;
  static constexpr const auto& kNames = kFieldNames<T>;
  for (auto& [key, member] : v.as_object()) {
    const std::size_t index = MatchField(kNames, key);
    if (index == kCount) continue;
    Error err = VisitField(
        kFields, index,
        [&](const auto& field) {
          st.Push(field.name, typeid(T));
          Error e = BindValue(member, out.*(field.member), st);
          st.Pop();
          return e;
        },
        std::make_index_sequence<kCount>{});
    if (err) return err;
  }
  return {};
}

template <BindInput V, class T>
Error BindValue(V& v, T& out, BindState& st) {
  if constexpr (SelfBinding<T>) {
    return out.BindJson(v, st);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = AnyValue(std::move(v));
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return BindValue(v, *out, st);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (v.kind() != Kind::kArray) return st.TypeError(v, GoTypeName<T>());
    out.clear();
    out.reserve(v.as_array().size());
    for (auto& e : v.as_array()) {
      out.emplace_back();
      if (Error err = BindValue(e, out.back(), st)) return err;
      if constexpr (!std::is_const_v<V>) e = Value();
    }
    return {};
  } else if constexpr (IsTextMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (v.kind() != Kind::kObject) return st.TypeError(v, GoTypeName<T>());
    for (auto& [key, e] : v.as_object()) {
      if (Error err = BindValue(e, out[key], st)) return err;
    }
    return {};
  } else if constexpr (DeclaredRecord<T>) {
    if (v.is_null()) return {};
    return BindRecord(v, out, st);
  } else {
    if (v.is_null()) return {};
    if constexpr (std::is_same_v<T, bool>) {
      if (v.kind() != Kind::kBool) return st.TypeError(v, "bool");
      out = v.as_bool();
      return {};
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> raw{};
      if (Error err = BindInteger(v, raw, st, GoTypeName<T>())) return err;
      out = static_cast<T>(raw);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return BindInteger(v, out, st, GoTypeName<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return st.TypeError(v, GoTypeName<T>());
      const double d = v.to_double();
      if (d > std::numeric_limits<T>::max() || d < std::numeric_limits<T>::lowest()) {
        return st.TypeError(NumberText(v), GoTypeName<T>());
      }
      out = static_cast<T>(d);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.kind() != Kind::kString) return st.TypeError(v, "string");
      out = std::move(v.as_string());
      return {};
    } else {
      static_assert(sizeof(T) == 0, "no JSON binding for this type");
    }
  }
}

}  // namespace internal

// Binds v into *out. Returns an UnmarshalTypeError on a value of the wrong
// kind or range.
template <class T>
[[nodiscard]] Error Bind(const Value& v, T* out) {
  BindState st;
  return internal::BindValue(v, *out, st);
}
// The same, taking v's texts instead of copying them; v is left unspecified.
template <class T>
[[nodiscard]] Error Bind(Value&& v, T* out) {
  BindState st;
  return internal::BindValue(v, *out, st);
}

// Reads the next value of the reader and binds it into *out; the parts of
// the value that the binding does not read (ShapeOf<T>) are skipped by the
// parser, never built. Fails with
// io::ErrEOF when the input has no further value, with the reader's error on
// malformed input and as Bind does.
template <class T>
[[nodiscard]] Error Decode(const Context& ctx, StreamReader& reader, T* out) {
  auto next = reader.Next(ctx, ShapeOf<T>());
  if (!next) return next.error();
  if (!*next) return io::ErrEOF;
  return Bind(std::move(**next), out);
}

// Binds the first JSON value of a request body into *out; what follows that
// value is not read. An empty body fails with io::ErrEOF, a truncated one
// with io::ErrUnexpectedEOF.
template <class T>
[[nodiscard]] Error BindBody(std::string_view body, T* out) {
  io::StringReader source(body);
  StreamReader reader(source);
  // Bytes in memory: reading cannot block, so no context can end it.
  return Decode(Background(), reader, out);
}

}  // namespace platform::json
