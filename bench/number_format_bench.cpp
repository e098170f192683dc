// Formatting of cell values by number format codes, as the workbook reader
// does for every cell it shows formatted: once with the code read for each
// value, once with the code compiled once and reused.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/xlsx/number_format.h"

namespace {

constexpr std::array<std::string_view, 10> kCodes = {
    "General",     "0.00",       "#,##0.00",           "0.00E+00", "0%",
    "# ?" "?/?" "?",   "dd.mm.yyyy", "yyyy-mm-dd hh:mm:ss", "h:mm AM/PM",
    "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)",
};
constexpr std::array<std::string_view, 8> kValues = {
    "45306", "45306.43090277778", "1234.5678", "-0.25", "0.333", "12345678.9", "0", "7.5E-3",
};

void BM_FormatNumberPerValue(benchmark::State& state) {
  const std::string_view code = kCodes[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    for (std::string_view raw : kValues) benchmark::DoNotOptimize(platform::xlsx::FormatNumber(raw, code));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kValues.size()));
  state.SetLabel(std::string(code.substr(0, 20)));
}
BENCHMARK(BM_FormatNumberPerValue)->DenseRange(0, kCodes.size() - 1);

void BM_NumberFormatCompiled(benchmark::State& state) {
  const std::string_view code = kCodes[static_cast<std::size_t>(state.range(0))];
  const auto format = platform::xlsx::NumberFormat::Compile(code);
  for (auto _ : state) {
    for (std::string_view raw : kValues) benchmark::DoNotOptimize(format.Format(raw));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kValues.size()));
  state.SetLabel(std::string(code.substr(0, 20)));
}
BENCHMARK(BM_NumberFormatCompiled)->DenseRange(0, kCodes.size() - 1);

}  // namespace
