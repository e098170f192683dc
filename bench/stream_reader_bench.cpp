// Reading a body of many JSON values one by one, as the export row reader does.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/stream_reader.h"

namespace {

// Builds top-level arrays that follow one another with no outer array or commas between them: one
// header, then a line of 12 values for each row.
std::string MakeBody(int rows) {
  std::string body = R"([{"name":"id","column_type":"int"},{"name":"name","column_type":"string"}])";
  for (int i = 0; i < rows; ++i) {
    body += "\n[" + std::to_string(i) + R"(,"Иванов И.И.",1234.5,true,null,"2024-01-15T10:20:30Z",)" +
            R"("ООО «Ромашка»",-7,0.001,"SKU-)" + std::to_string(i) + R"(",false,"x"])";
  }
  return body;
}

void BM_StreamReaderRows(benchmark::State& state) {
  const std::string body = MakeBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Reading uses up the source, so each iteration needs a new source and a new reader over the
    // same body.
    platform::io::StringReader source(body, 4096);  // pieces as a socket delivers them
    platform::json::StreamReader reader(source);
    std::int64_t values = 0;
    while (true) {
      auto next = reader.Next(platform::Background());
      if (!next) {
        state.SkipWithError("read failed");
        break;
      }
      // A result without a value marks the end of the body, while a failed result is an error.
      if (!*next) break;
      ++values;
    }
    benchmark::DoNotOptimize(values);
  }
  // Counts rows only: for 10000 rows the reader returns 10001 values, as the header is one too.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_StreamReaderRows)->Arg(10000);

}  // namespace
