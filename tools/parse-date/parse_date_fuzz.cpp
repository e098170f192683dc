// Fuzzes the date parser with and without a format hint. A text that parses
// without a hint parses with any hint, and the hint a parse leaves reads the
// text again to the same point in time.
//
// Input: a hint selector byte, then the text. Selector values below the
// number of known formats name that format as the hint; 255 takes the text's
// first line as the hint (any text); others parse without a hint first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/parse-date/parse_date.h"

namespace {

// Dates are short; a longer input only repeats the same work.
constexpr std::size_t kMaxInput = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pd = tools::parse_date;
  if (size < 1) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const std::uint8_t selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto general = pd::GeneralFormats();
  const auto month = pd::MonthNameFormats();
  std::string hint;
  if (selector < general.size()) {
    hint = general[selector];
  } else if (selector < general.size() + month.size()) {
    hint = month[selector - general.size()];
  } else if (selector == 255) {
    const auto nl = text.find('\n');
    if (nl != std::string_view::npos) {
      hint = text.substr(0, nl);
      text.remove_prefix(nl + 1);
    }
  }

  const auto plain = pd::Parse(text);
  const auto hinted = pd::Parse(text, &hint);
  // Whatever the texts, a hint left by a successful parse reads the text
  // again, to the same point in time.
  if (plain && !hinted) __builtin_trap();
  if (hinted) {
    std::string again = hint;
    const auto second = pd::Parse(text, &again);
    if (!second || again != hint || second->unix_seconds != hinted->unix_seconds ||
        second->nanos != hinted->nanos) {
      __builtin_trap();
    }
  }
  return 0;
}
