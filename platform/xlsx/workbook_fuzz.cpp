// libFuzzer target: arbitrary bytes opened as a workbook under a small
// budget; the sheet list, the first sheet's rows with their stored and
// formatted values, and the style look-ups of every cell. Every error is a
// fine answer; only crashes, sanitizer reports, leaks and hangs are findings.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/xlsx/testing/exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxInput = 1u << 20;
  if (size > kMaxInput) return 0;
  platform::xlsx::testing::ExerciseWorkbook(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
