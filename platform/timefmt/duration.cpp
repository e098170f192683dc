/*
 * Formats a nanosecond count by picking the unit from its magnitude: whole nanoseconds, then
 * microseconds or milliseconds with a trimmed fraction, and from one second on hours, minutes and
 * seconds. The sign is written first, so the rest works on an unsigned value.
 */
#include "platform/timefmt/duration.h"

#include <cstdint>

namespace platform {
namespace {

// Appends v / 10^digits with the fraction trimmed of trailing zeros.
void AppendFraction(std::string* out, std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  *out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  // Restores the leading zeros to_string drops: v = 1050 with 3 digits leaves 50, padded to "050",
  // trimmed to "05", giving "1.05".
  f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  *out += '.';
  *out += f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  std::string out;
  if (ns < 0) {
    out += '-';
  }
  // Negating the smallest int64 would overflow; adding 1 before the negation and again after it,
  // unsigned, does not.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (u == 0) return "0s";
  if (u < 1000) {
    out += std::to_string(u) + "ns";
    return out;
  }
  if (u < 1000000) {
    AppendFraction(&out, u, 3);
    out += "\xC2\xB5s";
    return out;
  }
  if (u < 1000000000) {
    AppendFraction(&out, u, 6);
    out += "ms";
    return out;
  }
  const std::uint64_t hours = u / 3600000000000ULL;
  u -= hours * 3600000000000ULL;
  const std::uint64_t minutes = u / 60000000000ULL;
  u -= minutes * 60000000000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are kept once hours are written, hence "2h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFraction(&out, u, 9);
  out += 's';
  return out;
}

}  // namespace platform
