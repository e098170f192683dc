#pragma once

// A row of the row stream: an object from text keys to values. Values are a
// small variant, so numbers, booleans, times and short texts live inside the
// row without a heap allocation of their own; a row keeps its entries in one
// vector sorted by key, which is the order they are written in.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace tools::types {

// A point in time: seconds and nanoseconds since the Unix epoch (UTC), and
// the offset from UTC, in seconds east, that it is written in.
struct Time {
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;       // 0 to 999'999'999
  std::int32_t utc_offset = 0;  // e.g. 10800 for +03:00

  template <class Duration>
  static Time FromSys(std::chrono::sys_time<Duration> t, std::int32_t utc_offset = 0) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs);
    return Time{secs.time_since_epoch().count(), static_cast<std::int32_t>(nanos.count()),
                utc_offset};
  }

  friend bool operator==(const Time&, const Time&) = default;
};

// A list or object nested in a row, kept as a parsed value.
using Nested = std::shared_ptr<const platform::json::Value>;

// A row value: null, boolean, 64-bit integer, 64-bit float, 32-bit float,
// text, point in time, or a nested list or object.
using RowValue =
    std::variant<std::nullptr_t, bool, std::int64_t, double, float, std::string, Time, Nested>;

// Writes v with the protocol's rules: a time in RFC 3339 form with the
// fraction of a second trimmed of trailing zeros ("2024-01-15T00:00:00Z",
// "2024-01-15T10:20:30.5+03:00"). A non-finite float, or a time whose year
// is outside 0 to 9999, writes null and records a failure in w.
void WriteRowValue(platform::json::Writer& w, const RowValue& v);

// Appends the RFC 3339 text of t without quotes; false (and nothing
// appended) when its year is outside 0 to 9999.
bool AppendTime(std::string* out, const Time& t);

// Not thread-safe.
class Row {
 public:
  using Entry = std::pair<std::string, RowValue>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Row() = default;
  Row(std::initializer_list<Entry> entries);

  // Sets the value under key, replacing an earlier one. Appending keys in
  // ascending byte order is the cheapest way to fill a row.
  void Set(std::string_view key, RowValue value);
  // Appends key and value without looking for their place. Precondition:
  // key sorts after every key in the row (callers that fill many rows work
  // the order out once).
  void AppendOrdered(std::string_view key, RowValue value) {
    entries_.emplace_back(std::string(key), std::move(value));
  }
  // The value under key, or nullptr.
  const RowValue* Find(std::string_view key) const;
  RowValue* Find(std::string_view key);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear() { entries_.clear(); }
  // Entries in ascending byte order of their keys.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Sets every 64-bit float entry that is NaN or infinite to null; nested
  // values and 32-bit floats are left alone. True when an entry changed.
  bool NullNonFiniteFloats();

  // Writes the row as a JSON object, keys in byte order.
  void WriteJson(platform::json::Writer& w) const;

  friend bool operator==(const Row&, const Row&) = default;

 private:
  std::vector<Entry> entries_;  // sorted by key, unique keys
};

}  // namespace tools::types
