// Fuzzes number format codes and cell values: Compile then Format, which
// must answer every input without an exception, and agree with the one-shot
// FormatNumber.
//
// Input: a mode byte, then
//   mode 0: a code, "\n", a raw cell text;
//   mode 1: 8 bytes of a double (written as a cell stores it), then a code;
//   mode 2: a built-in format id byte, then a raw cell text;
//   mode 3: a built-in format id byte, then 8 bytes of a double.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/xlsx/number_format.h"

namespace {

// Inputs are cut here: longer codes format like "General" anyway.
constexpr std::size_t kMaxInput = 4096;

std::string DoubleText(const std::uint8_t* p) {
  double v = 0;
  std::memcpy(&v, p, sizeof v);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const std::uint8_t mode = data[0] % 4;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string code;
  std::string raw;
  switch (mode) {
    case 0: {
      const auto nl = rest.find('\n');
      code = rest.substr(0, nl);
      raw = nl == std::string_view::npos ? "1.5" : rest.substr(nl + 1);
      break;
    }
    case 1:
      if (rest.size() < 8) return 0;
      raw = DoubleText(data + 1);
      code = rest.substr(8);
      break;
    case 2:
    case 3: {
      if (rest.empty()) return 0;
      const auto id = platform::xlsx::BuiltInNumFmt(static_cast<std::uint8_t>(rest[0]) % 50);
      code = id ? std::string(*id) : std::string("General");
      if (mode == 2) {
        raw = rest.substr(1);
      } else {
        if (rest.size() < 9) return 0;
        raw = DoubleText(data + 2);
      }
      break;
    }
  }
  const auto format = platform::xlsx::NumberFormat::Compile(code);
  const std::string shown = format.Format(raw);
  if (shown != platform::xlsx::FormatNumber(raw, code)) __builtin_trap();
  return 0;
}
