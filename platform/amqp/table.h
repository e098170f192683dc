#pragma once

// AMQP 0-9-1 field tables and field values as our own value types, so that
// code above the broker layer never sees the C client's structures. A Table
// maps text keys to FieldValues; a FieldValue is one of the types the
// protocol's field tables can carry, including nested tables and arrays.
// Values are plain data: copyable, safe to share read-only between threads.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace platform::amqp {

class FieldValue;

// Keys in byte order; AMQP gives table entries no meaningful order.
using Table = std::map<std::string, FieldValue>;
using FieldArray = std::vector<FieldValue>;

// A protocol decimal: value × 10^-scale.
struct Decimal {
  std::uint8_t scale = 0;
  std::uint32_t value = 0;
  bool operator==(const Decimal&) const = default;
};

// Raw bytes (field type 'x'), kept apart from text ('S').
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// Seconds since the Unix epoch (field type 'T').
struct Timestamp {
  std::uint64_t seconds = 0;
  bool operator==(const Timestamp&) const = default;
};

// Tables and arrays nest at most this deep when converted to or from the
// wire; deeper values are refused with an error instead of recursing without
// bound on a hostile frame.
inline constexpr int kMaxTableDepth = 32;

class FieldValue {
 public:
  // std::monostate is the void value ('V').
  using Variant = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t,
                               std::uint16_t, std::int32_t, std::uint32_t, std::int64_t, float,
                               double, Decimal, std::string, Bytes, Timestamp,
                               std::shared_ptr<const Table>, std::shared_ptr<const FieldArray>>;

  FieldValue() = default;
  FieldValue(bool v) : v_(v) {}
  FieldValue(std::int8_t v) : v_(v) {}
  FieldValue(std::uint8_t v) : v_(v) {}
  FieldValue(std::int16_t v) : v_(v) {}
  FieldValue(std::uint16_t v) : v_(v) {}
  FieldValue(std::int32_t v) : v_(v) {}
  FieldValue(std::uint32_t v) : v_(v) {}
  FieldValue(std::int64_t v) : v_(v) {}
  FieldValue(float v) : v_(v) {}
  FieldValue(double v) : v_(v) {}
  FieldValue(Decimal v) : v_(v) {}
  FieldValue(std::string v) : v_(std::move(v)) {}
  FieldValue(const char* v) : v_(std::string(v)) {}
  FieldValue(Bytes v) : v_(std::move(v)) {}
  FieldValue(Timestamp v) : v_(v) {}
  FieldValue(Table v) : v_(std::make_shared<const Table>(std::move(v))) {}
  FieldValue(FieldArray v) : v_(std::make_shared<const FieldArray>(std::move(v))) {}

  const Variant& value() const { return v_; }

  bool IsVoid() const { return std::holds_alternative<std::monostate>(v_); }
  // The text when the value is text, else nullptr.
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  // The nested table or array, else nullptr.
  const Table* AsTable() const;
  const FieldArray* AsArray() const;

  // Deep equality (nested tables and arrays compared by content).
  bool operator==(const FieldValue& other) const;

 private:
  Variant v_;
};

}  // namespace platform::amqp
