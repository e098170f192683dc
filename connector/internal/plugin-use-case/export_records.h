#pragma once

// The records an export works with: the columns and rows it receives, the
// archive page it writes, the file stream it hands back, and the errors
// that the export handlers recognise. The exporter capability itself is in
// interfaces.h.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/io/reader.h"
#include "platform/json/value.h"
#include "platform/sync/channel.h"

namespace plugin_use_case {

// A readable byte stream that its receiver reads and then closes exactly
// once. Not thread-safe; owned by one task.
using ByteStream = platform::io::ReadCloser;

// One column of an export, as the platform sent it.
struct ColumnInfo {
  std::string Name;
  std::string ColumnType;
};

// One row of an export: the values in column order, of any JSON kind;
// numbers are 64-bit floats.
using Row = std::vector<platform::json::Value>;

// The receiving side of an export's rows: the exporter can take rows but not
// send them or close the queue. Safe for concurrent use.
class RowsQueue {
 public:
  explicit RowsQueue(std::shared_ptr<platform::Channel<Row>> rows) : rows_(std::move(rows)) {}
  // The next row, in body order; nullopt after the last row. Fails with
  // ctx.Err() when ctx ends first.
  platform::Result<std::optional<Row>> Receive(const platform::Context& ctx) const {
    return rows_->Receive(ctx);
  }

 private:
  std::shared_ptr<platform::Channel<Row>> rows_;
};

struct ExportParams {
  std::vector<ColumnInfo> ColumnsInfo;  // in the order of the values in each row
  RowsQueue RowsChan;                   // closed after the last row
};

struct ArchiveParams {
  std::string ID;           // the archive
  std::string NewPageName;  // the page the rows go to
};

// Payload of the error an exporter returns for a row whose number of values
// differs from the number of columns; found with platform::As.
struct ColumnNumberMismatchError {
  int NumOfColumnsExpected = 0;
  int NumOfColumnsActual = 0;
};

// "got row with <actual> columns, but expected <expected>", carrying the payload.
inline platform::Error NewColumnNumberMismatchError(int expected, int actual) {
  return platform::Error::WithPayload(
      fmt::format("got row with {} columns, but expected {}", actual, expected),
      ColumnNumberMismatchError{expected, actual});
}

// The archive is unknown or another export is writing it. Returned as it is
// or wrapped; compare with platform::Is.
inline const platform::Error ErrArchiveNotExistOrInUse =
    platform::Error::New("archive not exist or in use");

}  // namespace plugin_use_case
