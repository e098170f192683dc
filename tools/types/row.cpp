/*
 * Keeps the entries of a row sorted by key and writes them as JSON. Set and Find share one binary
 * search over the sorted vector, so WriteJson only has to walk it from front to back. Each value
 * then goes through WriteRowValue, except text, which is written together with its key. Times take
 * one path, FormatTime, which fills a buffer on the caller's stack and returns nullptr for a year
 * it can't write; AppendTime turns that into false, WriteRowValue into a recorded failure and a
 * null.
 */
#include "tools/types/row.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/json/encode.h"

namespace tools::types {
namespace {

// Appends v as exactly `width` decimal digits.
char* PutDigits(char* p, unsigned v, int width) {
  // Fills from the right, so short numbers get leading zeros: 7 with width 2 gives "07".
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Days from 1970-01-01 to 0000-01-01 and to 9999-12-31.
constexpr std::int64_t kFirstDay = -719528;
constexpr std::int64_t kLastDay = 2932896;

// Formats t into p (room for kMaxTimeText bytes); the end of the text, or
// nullptr when the year is outside 0 to 9999.
constexpr std::size_t kMaxTimeText = 36;
// The longest text takes 35 bytes: 19 for date and time, 10 for the fraction and 6 for the offset.
char* FormatTime(char* p, const Time& t) {
  using namespace std::chrono;
  const std::int64_t local = t.unix_seconds + t.utc_offset;
  std::int64_t days_since_epoch = local / 86400;
  std::int64_t secs = local % 86400;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. Local second
  // -1 gives day 0 and -1, corrected to day -1 and 86399, which is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days_since_epoch;
  }
  // Tests the local day, after the offset is added, and before the conversion, so the year below
  // is never negative and fits four digits.
  if (days_since_epoch < kFirstDay || days_since_epoch > kLastDay) return nullptr;
  const year_month_day ymd{sys_days{days{days_since_epoch}}};
  const int y = static_cast<int>(ymd.year());
  p = PutDigits(p, static_cast<unsigned>(y), 4);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = PutDigits(p, static_cast<unsigned>(secs / 3600), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(secs / 60 % 60), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(secs % 60), 2);
  if (t.nanos != 0) {
    *p++ = '.';
    char* frac = p;
    // Writes all nine digits, then drops trailing zeros: 500000000 nanoseconds end up as ".5".
    p = PutDigits(p, static_cast<unsigned>(t.nanos), 9);
    while (p > frac && p[-1] == '0') --p;
  }
  if (t.utc_offset == 0) {
    *p++ = 'Z';
  } else {
    const int abs_offset = std::abs(t.utc_offset);
    *p++ = t.utc_offset < 0 ? '-' : '+';
    p = PutDigits(p, static_cast<unsigned>(abs_offset / 3600), 2);
    *p++ = ':';
    p = PutDigits(p, static_cast<unsigned>(abs_offset / 60 % 60), 2);
  }
  return p;
}

}  // namespace

bool AppendTime(std::string* out, const Time& t) {
  char buf[kMaxTimeText];
  // Formatting into a local buffer first leaves out untouched on failure.
  const char* end = FormatTime(buf, t);
  if (end == nullptr) return false;
  out->append(buf, static_cast<std::size_t>(end - buf));
  return true;
}

void WriteRowValue(platform::json::Writer& w, const RowValue& v) {
  // The case numbers are the positions of the alternatives in RowValue, so a change of their order
  // there must be matched here.
  switch (v.index()) {
    case 0:
      w.Null();
      break;
    case 1:
      w.Bool(std::get<bool>(v));
      break;
    case 2:
      w.Int(std::get<std::int64_t>(v));
      break;
    case 3:
      w.Double(std::get<double>(v));
      break;
    case 4:
      w.Float(std::get<float>(v));
      break;
    case 5:
      w.String(std::get<std::string>(v));
      break;
    case 6: {
      // A time needs no escapes, so it goes out as raw text in quotes.
      char buf[kMaxTimeText + 2];
      // The two extra bytes of the buffer hold the quotes.
      buf[0] = '"';
      char* end = FormatTime(buf + 1, std::get<Time>(v));
      if (end == nullptr) {
        w.Fail(platform::Error::New("Time.MarshalJSON: year outside of range [0,9999]"));
        w.Null();
        break;
      }
      *end++ = '"';
      w.Raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
      break;
    }
    case 7: {
      const Nested& nested = std::get<Nested>(v);
      // The pointer itself may be null, which is written as a JSON null.
      if (nested) {
        platform::json::WriteValue(w, *nested);
      } else {
        w.Null();
      }
      break;
    }
  }
}

Row::Row(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Going through Set allows any order of entries, and the last of several equal keys wins.
  for (const auto& [key, value] : entries) Set(key, value);
}

void Row::Set(std::string_view key, RowValue value) {
  // A key beyond the last one is appended without a search; an equal key fails this test and is
  // replaced below.
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::string(key), std::move(value));
    return;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  entries_.emplace(it, std::string(key), std::move(value));
}

const RowValue* Row::Find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

RowValue* Row::Find(std::string_view key) {
  // The cast is valid because this overload runs on a non-const row.
  return const_cast<RowValue*>(std::as_const(*this).Find(key));
}

bool Row::NullNonFiniteFloats() {
  bool changed = false;
  for (auto& [key, value] : entries_) {
    if (const double* d = std::get_if<double>(&value); d && !std::isfinite(*d)) {
      // Only the value changes, so the key order holds.
      value = nullptr;
      changed = true;
    }
  }
  return changed;
}

void Row::WriteJson(platform::json::Writer& w) const {
  w.BeginObject();
  for (const auto& [key, value] : entries_) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      w.StringMember(key, *text);
      continue;
    }
    w.Key(key);
    WriteRowValue(w, value);
  }
  w.EndObject();
}

}  // namespace tools::types
