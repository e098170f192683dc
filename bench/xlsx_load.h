#pragma once

// The XLSX load without the network: ReadXLSX on a task of its own over a
// download, and this thread taking each chunk from the queue and encoding it
// as the load-data handler does (into a reused buffer that is then dropped).
// Shared by the Google Benchmark and the xlsx-load tool.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/body.h"
#include "tools/types/column.h"

namespace bench {

struct LoadStats {
  std::int64_t rows = 0;
  std::int64_t chunks = 0;
  std::int64_t json_bytes = 0;
  std::string first_chunk;  // the JSON text of the first chunk, for a look at the values
};

// A fresh download of the workbook, and its length.
struct Download {
  std::function<std::unique_ptr<platform::http::Body>()> open;
  std::int64_t length = -1;
};

// The workbook in bytes (copied into each download) or in the file at path
// (streamed from the disk, as a download arrives).
Download BytesDownload(std::string bytes);
Download FileDownload(const std::string& path);

// The columns get-columns answers for the workbook.
platform::Result<std::vector<tools::types::ColumnInfo>> XlsxColumns(const Download& file);

// Loads the workbook with the given columns and limit.
platform::Result<LoadStats> XlsxLoad(const Download& file, std::vector<tools::types::ColumnInfo> columns,
                                     std::int64_t limit);

}  // namespace bench
