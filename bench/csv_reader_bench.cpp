// The CSV reader over an in-memory file of about 100 MB (10 columns:
// integers, decimals with a comma, dates, texts, some quoted with delimiters
// and doubled quotes inside, some cells empty), next to the bound: a plain
// memchr scan counting the newlines of the same buffer.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "platform/csv/reader.h"

namespace {

const std::string& BigCsv() {
  static const std::string data = [] {
    std::string s;
    s.reserve(110 << 20);
    s += "id;amount;date;datetime;name;city;comment;code;empty;flag\n";
    std::uint64_t x = 42;
    auto next = [&x] {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      return x >> 33;
    };
    for (int i = 0; s.size() < (100u << 20); ++i) {
      const auto r = next();
      s += std::to_string(i);
      s += ';';
      s += std::to_string(r % 100000) + "," + std::to_string(r % 100);
      s += ';';
      s += "2024-0" + std::to_string(1 + r % 9) + "-1" + std::to_string(r % 10);
      s += ';';
      s += "15.03.2024 1" + std::to_string(r % 10) + ":2" + std::to_string(r % 10) + ":00";
      s += ';';
      s += r % 5 == 0 ? "\"Smith; John \"\"JJ\"\"\"" : "Ivanov Ivan";
      s += ';';
      s += r % 3 == 0 ? "" : "Moscow";
      s += ';';
      s += r % 7 == 0 ? "\"multi\nline; note\"" : "plain note about the order";
      s += ';';
      s += "SKU-" + std::to_string(r % 1000000);
      s += ';';
      s += ';';
      s += r % 2 == 0 ? "true" : "false";
      s += '\n';
    }
    return s;
  }();
  return data;
}

void BM_MemchrNewlines(benchmark::State& state) {
  const std::string& data = BigCsv();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = data.data();
    const char* end = p + data.size();
    while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(nl) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_MemchrNewlines)->Unit(benchmark::kMillisecond);

// buffer size as the argument: the reader copies from the input in pieces of
// that size, as it does from a download.
void BM_CsvReader(benchmark::State& state) {
  const std::string& data = BigCsv();
  for (auto _ : state) {
    std::size_t pos = 0;
    platform::csv::Reader reader(
        [&](std::span<char> out) -> platform::Result<std::size_t> {
          const std::size_t n = std::min(out.size(), data.size() - pos);
          std::memcpy(out.data(), data.data() + pos, n);
          pos += n;
          return n;
        },
        {.delimiter = ';', .buffer_size = static_cast<std::size_t>(state.range(0))});
    std::size_t records = 0, bytes = 0;
    while (true) {
      auto more = reader.Read();
      if (!more || !*more) break;
      ++records;
      for (std::string_view f : reader.fields()) bytes += f.size();
    }
    benchmark::DoNotOptimize(records);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CsvReader)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
