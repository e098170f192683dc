// Fuzzes the value classifier: DetectType, its number test and the float
// reader behind them. Every text gets a type; a float the reader accepts
// must be the value the C library's strtod reads from the same text.

#include <locale.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/remote/plugin-client/detect_type.h"

namespace {

// Cell and field values of interest are short; longer ones only cost time
// in the date formats.
constexpr std::size_t kMaxInput = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pc = tools::plugin_client;
  if (size > kMaxInput) size = kMaxInput;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view type = pc::DetectType(text);
  if (type != pc::kTypeInt64 && type != pc::kTypeFloat64 && type != pc::kTypeTime &&
      type != pc::kTypeString) {
    __builtin_trap();
  }
  (void)pc::parseNumber(text);

  if (const auto v = pc::ParseFloat64(text); v && !std::isnan(*v) && !std::isinf(*v)) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string copy(text);
    if (std::strlen(copy.c_str()) != copy.size()) __builtin_trap();  // a NUL was accepted
    char* end = nullptr;
    const double want = strtod_l(copy.c_str(), &end, c_locale);
    if (end != copy.c_str() + copy.size() || std::memcmp(&want, &*v, sizeof want) != 0) __builtin_trap();
  }
  return 0;
}
