/*
 * Converts loosely typed configuration values to the exact types of record fields, or fails with
 * an error naming the key. Both integer decoders first turn the value into a sign and a 64-bit
 * magnitude through ToWide, then check that against the range of the requested width. One range
 * check thus serves integers, fractions and texts alike. Booleans and texts are converted directly
 * by kind, and ExpectTree only checks that a section is a map.
 */
#include "platform/config/decode.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/strings/quote.h"

namespace platform::config {
namespace {

// How a rejected value is shown in an error: texts quoted, numbers and
// booleans as they are, lists and maps by their kind only.
std::string Describe(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.as_bool() ? "true" : "false";
    case Kind::kInt: return std::to_string(v.as_int());
    case Kind::kUint: return std::to_string(v.as_uint());
    case Kind::kDouble: return fmt::format("{}", v.as_double());
    case Kind::kString: return strings::Quote(v.as_string());
    case Kind::kArray: return "a list";
    case Kind::kObject: return "a map";
  }
  return "a value";
}

Error Reject(std::string_view key, std::string_view type, const Value& v, std::string_view why) {
  return Errorf("cannot parse '{}' as {}: {} {}", key, type, Describe(v), why);
}

// An integer as a sign and a magnitude, wide enough for every source value.
struct Wide {
  // Sign and magnitude together cover both int64 and uint64, which no single 64-bit type does.
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;  // the magnitude does not fit 64 bits
};

// Reads decimal digits with an optional sign.
std::optional<Wide> ParseDecimal(std::string_view text) {
  Wide w;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    w.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A sign alone is not a number.
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, w.magnitude);
  // Every character must be used, so "80 " is refused. Input without a leading digit leaves ptr at
  // the start and ends here too, which also refuses a second minus as in "+-5".
  if (ptr != end) return std::nullopt;
  // On overflow from_chars still moves past all the digits but leaves the magnitude at 0. The flag
  // lets callers report "out of range" rather than "not a number".
  if (ec == std::errc::result_out_of_range) w.overflow = true;
  return w;
}

// The value as a wide integer; fails for values that are not numbers.
Result<Wide> ToWide(const Value& v, std::string_view key, std::string_view type) {
  switch (v.kind()) {
    case Kind::kInt: {
      const std::int64_t i = v.as_int();
      // Negating in unsigned arithmetic avoids the signed overflow of the int64 minimum, whose
      // magnitude 2^63 has no int64 form.
      return Wide{i < 0, i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i)};
    }
    case Kind::kUint:
      return Wide{false, v.as_uint()};
    case Kind::kDouble: {
      // Truncation goes towards zero, so -3.7 becomes -3, and -0.5 becomes a zero that is not
      // marked negative and so passes for unsigned fields.
      const double d = std::trunc(v.as_double());
      // NaN must be caught first: it compares false with the bound below and would reach the
      // integer cast, which is undefined for it.
      if (std::isnan(d)) return Fail(Reject(key, type, v, "is not a number"));
      constexpr double kTwoTo64 = 18446744073709551616.0;
      // 2^64 is exact as a double while the uint64 maximum is not, hence >= against the power.
      // Infinities also end here as overflow.
      if (std::fabs(d) >= kTwoTo64) return Wide{d < 0, 0, true};
      return Wide{d < 0, static_cast<std::uint64_t>(std::fabs(d))};
    }
    case Kind::kString: {
      if (v.as_string().empty()) return Wide{};
      if (auto w = ParseDecimal(v.as_string())) return *w;
      return Fail(Reject(key, type, v, "is not a number"));
    }
    case Kind::kBool:
      return Fail(Reject(key, type, v, "is not a number"));
    default:
      return Fail(Errorf("cannot parse '{}' as {}: got {}", key, type, Describe(v)));
  }
}

}  // namespace

Result<bool> DecodeBool(const Value& v, std::string_view key) {
  // Only real booleans and the listed texts pass: the number 1 is refused although the text "1" is
  // accepted.
  if (v.kind() == Kind::kBool) return v.as_bool();
  if (v.kind() == Kind::kString) {
    const std::string& s = v.as_string();
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
      return false;
    }
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    return Fail(Reject(key, "bool", v, "is not a boolean"));
  }
  if (v.kind() == Kind::kArray || v.kind() == Kind::kObject) {
    return Fail(Errorf("cannot parse '{}' as bool: got {}", key, Describe(v)));
  }
  return Fail(Reject(key, "bool", v, "is not a boolean"));
}

Result<std::string> DecodeText(const Value& v, std::string_view key) {
  switch (v.kind()) {
    case Kind::kString: return v.as_string();
    case Kind::kBool: return std::string(v.as_bool() ? "1" : "0");
    case Kind::kInt: return std::to_string(v.as_int());
    case Kind::kUint: return std::to_string(v.as_uint());
    case Kind::kDouble: {
      char buf[512];
      // Fixed form never uses an exponent, so 1e21 is written out as 1 and 21 zeros. The longest
      // finite doubles take well under 400 characters, which the buffer holds.
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v.as_double(), std::chars_format::fixed);
      if (ec != std::errc()) return Fail(Reject(key, "string", v, "cannot be written as text"));
      return std::string(buf, ptr);
    }
    default:
      return Fail(Errorf("cannot parse '{}' as string: got {}", key, Describe(v)));
  }
}

Result<std::int64_t> DecodeInt(const Value& v, std::string_view key, int bits) {
  const std::string type = fmt::format("int{}", bits);
  Result<Wide> wide = ToWide(v, key, type);
  if (!wide) return Fail(wide.error());
  const Wide& w = *wide;
  // For 8 bits this is 127, and the limit for negatives is one more, 128, so both -128 and 127
  // fit.
  const std::uint64_t max_positive = (std::uint64_t{1} << (bits - 1)) - 1;
  const std::uint64_t limit = w.negative ? max_positive + 1 : max_positive;
  if (w.overflow || w.magnitude > limit) return Fail(Reject(key, type, v, "is out of range"));
  if (!w.negative) return static_cast<std::int64_t>(w.magnitude);
  // Negates while still unsigned, so the minimum of 64 bits needs no special case: 0 - 2^63 wraps
  // to the bit pattern of -2^63.
  return static_cast<std::int64_t>(0 - w.magnitude);
}

Result<std::uint64_t> DecodeUint(const Value& v, std::string_view key, int bits) {
  const std::string type = fmt::format("uint{}", bits);
  Result<Wide> wide = ToWide(v, key, type);
  if (!wide) return Fail(wide.error());
  const Wide& w = *wide;
  // Shifting a 64-bit value by 64 is undefined, so the full width takes its maximum directly.
  const std::uint64_t max = bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                       : (std::uint64_t{1} << bits) - 1;
  // The text "-0" has a sign but magnitude 0 and is accepted as 0.
  if (w.overflow || (w.negative && w.magnitude != 0) || w.magnitude > max) {
    return Fail(Reject(key, type, v, "is out of range"));
  }
  return w.magnitude;
}

Error ExpectTree(const Value& v, std::string_view key) {
  if (v.kind() == Kind::kObject) return {};
  // Only the kind: a scalar written where a section belongs may well be a
  // secret that lost its key.
  static constexpr std::string_view kKinds[] = {"null",   "a boolean", "a number", "a number",
                                                "a number", "a text",   "a list",   "a map"};
  // Indexed by the enumerator's number, so the entries must stay in the order of Kind, with one
  // for each kind.
  return Errorf("'{}' expected a map, got {}", key, kKinds[static_cast<int>(v.kind())]);
}

}  // namespace platform::config
