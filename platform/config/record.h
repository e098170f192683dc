#pragma once

// Conversion of configuration records to and from trees. A record declares
// its keys once, in order, and nested records declare their own:
//
//   struct HttpConfig {
//     std::string Host;
//     std::uint32_t Port = 0;
//     static constexpr auto ConfigFields() {
//       return std::make_tuple(config::Field("host", &HttpConfig::Host),
//                              config::Field("port", &HttpConfig::Port));
//     }
//   };
//
// Field types: bool, integers of any width, std::string, std::atomic of an
// integer (read and written as one value), and nested records.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/config/decode.h"
#include "platform/config/tree.h"
#include "platform/json/encode.h"
#include "platform/errors/error.h"

namespace platform::config {

// A record's key declaration: a name and a member, the same declaration the
// JSON encoder uses.
using json::Field;
using json::FieldDecl;

template <class T>
concept ConfigRecord = requires { T::ConfigFields(); };

template <ConfigRecord T>
Value ToTree(const T& record);

// Decodes tree into record with the lenient conversions of decode.h. Members
// are matched by name without regard to case; a key that tree lacks, or whose
// value is null, leaves its field as it is; members the record does not
// declare are ignored. Stops at the first value that does not convert; the
// fields decoded before it keep their new values.
template <ConfigRecord T>
[[nodiscard]] Error Decode(const Value& tree, T& record);

namespace internal {

template <class T>
struct IsAtomic : std::false_type {};
template <class T>
struct IsAtomic<std::atomic<T>> : std::true_type {};

template <class T>
Value ToValue(const T& v) {
  if constexpr (ConfigRecord<T>) {
    return ToTree(v);
  } else if constexpr (IsAtomic<T>::value) {
    return ToValue(v.load());
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else {
    static_assert(sizeof(T) == 0, "no configuration form for this type");
  }
}

template <ConfigRecord T>
Error DecodeRecord(const Value& tree, T& record, std::string_view path);

template <class T>
Error DecodeValue(const Value& v, T& out, std::string_view key) {
  if constexpr (ConfigRecord<T>) {
    if (Error err = ExpectTree(v, key)) return err;
    return DecodeRecord(v, out, key);
  } else if constexpr (IsAtomic<T>::value) {
    auto value = out.load();
    if (Error err = DecodeValue(v, value, key)) return err;
    out.store(value);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    Result<bool> r = DecodeBool(v, key);
    if (!r) return r.error();
    out = *r;
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Result<std::int64_t> r = DecodeInt(v, key, sizeof(T) * 8);
    if (!r) return r.error();
    out = static_cast<T>(*r);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    Result<std::uint64_t> r = DecodeUint(v, key, sizeof(T) * 8);
    if (!r) return r.error();
    out = static_cast<T>(*r);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    Result<std::string> r = DecodeText(v, key);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no configuration form for this type");
  }
}

template <ConfigRecord T>
Error DecodeRecord(const Value& tree, T& record, std::string_view path) {
  Error err;
  std::apply(
      [&](const auto&... field) {
        // Stops at the first failure: `err` short-circuits the fold.
        ((err = err ? err : [&]() -> Error {
            const Value* v = FindFold(tree, field.name);
            if (v == nullptr || v->is_null()) return {};
            const std::string key =
                path.empty() ? std::string(field.name) : std::string(path) + "." + std::string(field.name);
            return DecodeValue(*v, record.*(field.member), key);
          }()),
         ...);
      },
      T::ConfigFields());
  return err;
}

}  // namespace internal

template <ConfigRecord T>
Value ToTree(const T& record) {
  Object members;
  std::apply(
      [&](const auto&... field) {
        (members.emplace_back(std::string(field.name), internal::ToValue(record.*(field.member))),
         ...);
      },
      T::ConfigFields());
  return Value(std::move(members));
}

template <ConfigRecord T>
Error Decode(const Value& tree, T& record) {
  return internal::DecodeRecord(tree, record, "");
}

}  // namespace platform::config
