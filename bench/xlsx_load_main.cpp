// xlsx-load: the XLSX load of a workbook file without the network (see
// xlsx_load.h), for the end-to-end script's figures.
//
//   xlsx-load FILE [LIMIT [SHOW]]
//
// Prints one line: rows, chunks, JSON bytes, seconds of get-columns, seconds
// of the load, rows per second and the process's peak RSS in MiB. With a
// third argument, the first SHOW bytes of the first chunk follow.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/xlsx_load.h"

namespace {

long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xlsx-load FILE [LIMIT]\n");
    return 2;
  }
  const std::int64_t limit = argc > 2 ? std::stoll(argv[2]) : 1000;
  // The workbook is streamed from the disk as a download arrives, so that
  // the peak RSS is the reader's own.
  const bench::Download file = bench::FileDownload(argv[1]);

  auto t0 = std::chrono::steady_clock::now();
  auto columns = bench::XlsxColumns(file);
  const double t_columns = Since(t0);
  if (!columns) {
    std::fprintf(stderr, "xlsx-load: %s\n", columns.error().Text().c_str());
    return 1;
  }
  t0 = std::chrono::steady_clock::now();
  auto stats = bench::XlsxLoad(file, std::move(*columns), limit);
  const double t_load = Since(t0);
  if (!stats) {
    std::fprintf(stderr, "xlsx-load: %s\n", stats.error().Text().c_str());
    return 1;
  }
  std::printf("rows=%lld chunks=%lld json_bytes=%lld get_columns_s=%.3f load_s=%.3f rows_per_s=%.0f peak_rss_mib=%ld\n",
              static_cast<long long>(stats->rows), static_cast<long long>(stats->chunks),
              static_cast<long long>(stats->json_bytes), t_columns, t_load,
              static_cast<double>(stats->rows) / t_load, PeakRssKib() / 1024);
  if (argc > 3) std::printf("%s\n", stats->first_chunk.substr(0, std::stoul(argv[3])).c_str());
  return 0;
}
