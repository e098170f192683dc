/*
 * Drives a workbook through opening, style look-ups and a row walk, and throws the answers away:
 * what counts is that each call returns. An input that fails to open, has no sheet or breaks off
 * midway just ends the run early.
 */
#include "platform/xlsx/testing/exercise.h"

#include "platform/context/context.h"
#include "platform/xlsx/cell_ref.h"

namespace platform::xlsx::testing {

void ExerciseWorkbook(std::string_view bytes) {
  constexpr int kMaxRows = 20000;
  const Context ctx = Background();
  auto book = Workbook::Open(ctx, bytes, kFuzzBudget);
  if (!book) return;
  const Styles& styles = (*book)->styles();
  for (const auto& xf : styles.cell_xfs) {
    if (xf.num_fmt_id) (void)styles.FindNumFmt(*xf.num_fmt_id);
  }
  const auto& names = (*book)->SheetNames();
  if (names.empty()) return;
  auto rows = (*book)->OpenRows(ctx, names.front());
  if (!rows) return;
  for (int n = 0; n < kMaxRows; ++n) {
    auto more = (*rows)->Next(ctx);
    // An error and the regular end of the sheet both stop here.
    if (!more || !*more) return;
    const auto cells = (*rows)->cells();
    // Columns count from 1, cells from 0, hence i + 1.
    for (std::size_t i = 0; i < cells.size(); ++i) {
      (void)(*book)->FormattedValue(cells[i]);
      (void)(*rows)->EffectiveStyle(static_cast<std::int64_t>(i + 1));
    }
    (void)(*rows)->EffectiveStyle(0);
    (void)(*rows)->EffectiveStyle(static_cast<std::int64_t>(cells.size() + 1));
    (void)(*rows)->EffectiveStyle(kMaxColumns + 1);
  }
}

}  // namespace platform::xlsx::testing
