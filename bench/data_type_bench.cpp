// Encoding of the row stream: building rows as a reader does, and writing a
// chunk of them as the load-data handler does.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>

#include "platform/json/encode.h"
#include "tools/remote/plugin-client/load_data.h"

namespace {

using tools::types::DataType;
using tools::types::Row;
using tools::types::Time;

// Must match both the number of keys below and the number of Set calls in FillRow.
constexpr int kColumns = 12;

// Built once at start-up, so turning column numbers into text is not part of the timed row
// building.
const std::string kKeys[kColumns] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};

// One row of a typical spreadsheet: numbers, short and long texts, dates.
void FillRow(Row& row, int i) {
  using namespace std::chrono;
  row.reserve(kColumns);
  row.Set(kKeys[0], std::int64_t{i});
  row.Set(kKeys[1], std::string("Иванов И.И."));
  row.Set(kKeys[2], 1234.5 + i);
  // The step of 37 seconds gives each row its own time: row 999 gets 36963 seconds after midnight,
  // 10:16:03 on 15 January 2024.
  row.Set(kKeys[3], Time::FromSys(sys_days{2024y / 1 / 15} + seconds(i * 37)));
  row.Set(kKeys[4], std::string("ООО «Ромашка», г. Москва, ул. Ленина, д. 1"));
  row.Set(kKeys[5], i % 2 == 0);
  row.Set(kKeys[6], nullptr);
  row.Set(kKeys[7], 0.1 * i);
  row.Set(kKeys[8], std::string("SKU-") + std::to_string(i));
  row.Set(kKeys[9], std::int64_t{-i * 1000});
  row.Set(kKeys[10], std::string("a < b & c"));
  row.Set(kKeys[11], 3.0e-7 * i);
}

tools::plugin_client::DataChunk MakeChunk(int rows) {
  tools::plugin_client::DataChunk chunk;
  chunk.Data = DataType::Empty(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) FillRow(chunk.Data.Add(), i);
  chunk.Progress = 4096;
  chunk.Total = 1 << 20;
  return chunk;
}

void BM_BuildRows(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Created and destroyed inside the loop, so allocating and freeing the rows counts towards the
    // time.
    DataType data = DataType::Empty(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) FillRow(data.Add(), i);
    benchmark::DoNotOptimize(data);
  }
  // Items are rows, so the reported rate is rows per second, not cells.
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_BuildRows)->Arg(1000);

void BM_WriteChunk(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  // Built before the loop, so that only the encoding is timed.
  auto chunk = MakeChunk(rows);
  std::string out;  // reused across chunks, as the handler's buffer is
  for (auto _ : state) {
    // Empties the text but in practice keeps the allocated memory, so after the first iteration
    // the growth of the buffer hardly counts.
    out.clear();
    platform::json::Writer w(&out);
    platform::json::Write(w, chunk);
    if (w.error()) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
  // The buffer holds the last iteration's text. Every iteration encodes the same chunk, so its
  // size times the iterations is the total.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
  state.counters["chunk_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteChunk)->Arg(1000)->Arg(10000);

// The rare path: one NaN per chunk makes the chunk be written twice.
void BM_WriteChunkWithNaN(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  auto chunk = MakeChunk(rows);
  std::string out;
  for (auto _ : state) {
    state.PauseTiming();
    // For 1000 rows this is row 500, so the NaN sits in the middle of the chunk. It is set while
    // the timer is paused, which leaves only the encoding in the figure. There must be at least
    // one row, or the index is out of range.
    chunk.Data.rows()[static_cast<std::size_t>(rows) / 2].Set(kKeys[2], std::nan(""));
    state.ResumeTiming();
    out.clear();
    platform::json::Writer w(&out);
    platform::json::Write(w, chunk);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_WriteChunkWithNaN)->Arg(1000);

}  // namespace
