// The workbook reader: opening a workbook held in memory and walking its
// first sheet row by row, as the XLSX load does. The workbook is built in
// memory in the shape of the benchmark kit's big.xlsx (ten columns: ids,
// quantities, prices with a number format, date-times and dates with date
// formats, shared strings, some empty cells); R7_BENCH_XLSX names a real
// file to walk as well.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/xlsx_load.h"
#include "platform/xlsx/testing/zip_builder.h"
#include "platform/xlsx/workbook.h"

namespace {

namespace xlsx = platform::xlsx;

// Writes the sheet as XML text, with texts stored as indexes into the shared strings. The order of
// that list is fixed: 0 to 9 are the headers, 10 to 17 the cities, 18 to 22 the statuses, and the
// texts made for single rows start at 23. Adding a city or a status means changing the numbers
// used in columns F and H.
std::string BuildBook(int rows) {
  static const char* kCities[] = {"Berlin", "München", "Köln", "Zürich", "Wien", "Łódź", "Graz", "Hamburg"};
  static const char* kStatus[] = {"open", "closed", "pending", "paid", "void"};
  std::vector<std::string> strings = {"id", "qty", "price", "created_at", "due_date",
                                      "city", "company", "status", "ref_no", "comment"};
  for (const char* c : kCities) strings.push_back(c);
  for (const char* s : kStatus) strings.push_back(s);
  const int fixed = static_cast<int>(strings.size());
  std::string data = "<row r=\"1\">";
  // Header cells carry no reference, so their column follows from their order; cell i shows shared
  // string i.
  for (int i = 0; i < 10; ++i) data += "<c t=\"s\"><v>" + std::to_string(i) + "</v></c>";
  data += "</row>";
  // A fixed seed gives the same workbook on each run, so that figures can be compared.
  unsigned seed = 20240115;
  // The unsigned product may wrap, which is well defined. The shift drops the lowest bits, which
  // repeat soonest in this kind of generator.
  auto rnd = [&seed] { return (seed = seed * 1103515245 + 12345) >> 8; };
  for (int i = 1; i <= rows; ++i) {
    const int r = i + 1;
    const std::string rs = std::to_string(r);
    data += "<row r=\"" + rs + "\" spans=\"1:10\">";
    data += "<c r=\"A" + rs + "\"><v>" + std::to_string(i) + "</v></c>";
    // Gives -500 to 5000. The cast comes before the subtraction, as an unsigned value below 500
    // would wrap to a huge number instead of going negative.
    data += "<c r=\"B" + rs + "\"><v>" + std::to_string(static_cast<int>(rnd() % 5501) - 500) + "</v></c>";
    data += "<c r=\"C" + rs + "\" s=\"1\"><v>" + std::to_string(rnd() % 10000000 / 100.0) + "</v></c>";
    // The whole part is the day and the fraction the time of day: 43200 seconds add 0.5, which is
    // noon.
    const double created = 44927 + (rnd() % (3 * 365 * 86400)) / 86400.0;
    data += "<c r=\"D" + rs + "\" s=\"2\"><v>" + std::to_string(created) + "</v></c>";
    // Cutting off the fraction leaves a date without a time, 0 to 89 days after the creation day.
    data += "<c r=\"E" + rs + "\" s=\"3\"><v>" + std::to_string(static_cast<int>(created) + rnd() % 90) + "</v></c>";
    data += "<c r=\"F" + rs + "\" t=\"s\"><v>" + std::to_string(10 + rnd() % 8) + "</v></c>";
    // Added before the cell is written, since the cell refers to the last string in the list.
    strings.push_back("Company " + std::to_string(rnd() % 1000) + " \"Nord\"; Filiale " + std::to_string(i % 100));
    data += "<c r=\"G" + rs + "\" t=\"s\"><v>" + std::to_string(strings.size() - 1) + "</v></c>";
    // About one row in ten has no such cell at all, rather than an empty one. The cells after it
    // keep their own references, so their columns do not shift.
    if (rnd() % 10 != 0) data += "<c r=\"H" + rs + "\" t=\"s\"><v>" + std::to_string(18 + rnd() % 5) + "</v></c>";
    if (rnd() % 7 != 0) data += "<c r=\"I" + rs + "\"><v>" + std::to_string(100000 + rnd() % 900000) + "</v></c>";
    // The string is added only together with its cell, so the list holds no text that no cell
    // uses.
    if (rnd() % 3 != 0) {
      strings.push_back("lorem ipsum " + std::to_string(rnd() % 100000));
      data += "<c r=\"J" + rs + "\" t=\"s\"><v>" + std::to_string(strings.size() - 1) + "</v></c>";
    }
    data += "</row>";
  }
  (void)fixed;
  std::vector<std::string> si;
  si.reserve(strings.size());
  for (const auto& s : strings) si.push_back("<t>" + xlsx::testing::XmlEscape(s) + "</t>");
  // A cell's s attribute is a position in the last list of the styles: s="1" picks format 164
  // (0.00), s="2" picks 165 with the time and s="3" picks 166, the plain date. Reordering that
  // list changes how the cells are read.
  return xlsx::testing::BuildMinimal(
      {.sheet_data = data,
       .shared_strings = si,
       .styles = xlsx::testing::StylesXml({{164, "0.00"}, {165, "yyyy-mm-dd hh:mm:ss"}, {166, "dd.mm.yyyy"}},
                                          {0, 164, 165, 166})});
}

// Opens bytes and walks every row of the first sheet; returns rows and cell bytes seen.
std::pair<std::int64_t, std::int64_t> Walk(const std::string& bytes, benchmark::State& state) {
  // Opening is part of the walk, so its cost is counted in each iteration along with the rows.
  auto book = xlsx::Workbook::Open(platform::Background(), bytes);
  if (!book) {
    state.SkipWithError(book.error().Text().c_str());
    return {0, 0};
  }
  auto rows = (*book)->OpenRows(platform::Background(), (*book)->SheetNames().front());
  if (!rows) {
    state.SkipWithError(rows.error().Text().c_str());
    return {0, 0};
  }
  std::int64_t n = 0, cell_bytes = 0;
  for (;;) {
    auto more = (*rows)->Next(platform::Background());
    if (!more) {
      state.SkipWithError(more.error().Text().c_str());
      break;
    }
    // A false value is the normal end of the sheet; a failed result was handled above and keeps
    // the rows counted so far.
    if (!*more) break;
    ++n;
    for (const auto& c : (*rows)->cells()) cell_bytes += static_cast<std::int64_t>(c.value.size());
  }
  return {n, cell_bytes};
}

void BM_XlsxWalkRows(benchmark::State& state) {
  // Static, because the library may call this function several times while it looks for an
  // iteration count, and building the book is slow. Only the first call's argument takes effect: a
  // second Arg would walk the same book.
  static const std::string bytes = BuildBook(static_cast<int>(state.range(0)));
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto [n, cells] = Walk(bytes, state);
    benchmark::DoNotOptimize(cells);
    rows += n;
  }
  // The sum already covers all iterations, so it is not multiplied by them. The header row counts
  // too: 100001 rows for each walk of this book.
  state.SetItemsProcessed(rows);
  state.counters["workbook_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_XlsxWalkRows)->Arg(100000)->Unit(benchmark::kMillisecond);

// The whole load of the same workbook: rows built and converted by the
// requested types, chunks of 1000 rows encoded as JSON on this thread.
void BM_XlsxLoad(benchmark::State& state) {
  // Built on the first call only and kept for later ones, so here too a second Arg would have no
  // effect.
  static const bench::Download book = bench::BytesDownload(BuildBook(static_cast<int>(state.range(0))));
  // Found once outside the loop, so the time covers the load alone. Each load receives its own
  // copy of the list.
  auto columns = bench::XlsxColumns(book);
  if (!columns) {
    state.SkipWithError(columns.error().Text().c_str());
    return;
  }
  std::int64_t rows = 0, json = 0;
  for (auto _ : state) {
    auto stats = bench::XlsxLoad(book, *columns, 1000);
    if (!stats) {
      state.SkipWithError(stats.error().Text().c_str());
      return;
    }
    rows += stats->rows;
    json += stats->json_bytes;
  }
  state.SetItemsProcessed(rows);
  // These bytes are the JSON produced, not the size of the workbook read.
  state.SetBytesProcessed(json);
}
// Wall time is used because the reader works on a thread of its own, whose CPU time is not in the
// figure for the benchmark's thread.
BENCHMARK(BM_XlsxLoad)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XlsxWalkFile(benchmark::State& state) {
  const char* path = std::getenv("R7_BENCH_XLSX");
  if (path == nullptr) {
    state.SkipWithError("R7_BENCH_XLSX is not set");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The whole file is in memory before the loop, so disk reading is not timed.
  const std::string bytes = ss.str();
  std::int64_t rows = 0;
  for (auto _ : state) rows += Walk(bytes, state).first;
  state.SetItemsProcessed(rows);
}
// A single pass, which keeps the run short even when the file is large.
BENCHMARK(BM_XlsxWalkFile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
