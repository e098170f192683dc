#pragma once

// The row reader of an export request: a task that decodes the rows that
// follow the column list in the request body and hands them, in body order,
// to the exporter through a queue of at most kRowsQueueSize rows.
//
//   auto [read_ctx, stop] = platform::WithCancel(c.ctx());
//   ...a decoder over the request body...
//   RowsReader rows = getRowsChan(read_ctx, stop, decoder);
//   exporter.Export(ctx, {columns, rows.Rows()});
//   platform::Error err = rows.Finish();
//
// Not thread-safe; owned by the request's handler. The task never outlives
// its RowsReader: Finish, or else the destructor, stops it and waits for it.

#include <cstddef>
#include <memory>
#include <thread>

#include "connector/internal/plugin-use-case/export_records.h"
#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/json/stream_reader.h"

namespace export_api {

// How many decoded rows may wait for the exporter.
inline constexpr std::size_t kRowsQueueSize = 10;

class RowsReader {
 public:
  RowsReader(RowsReader&&) = default;
  RowsReader& operator=(RowsReader&&) = delete;
  ~RowsReader();

  // The rows, closed when the task ends (end of the body, a decoding error,
  // or Finish).
  plugin_use_case::RowsQueue Rows() const;

  // Stops the task (it decodes nothing more and drops a row it is waiting to
  // queue), waits for it and returns its error: none after the end of the
  // body or a stop; "plugin_api - getRowsChan Decode failed: ..." when a row
  // was malformed or not an array, or the body could not be read; the
  // context's error when the request ended while a row waited to be queued.
  // Call once.
  [[nodiscard]] platform::Error Finish();

 private:
  struct State;
  friend RowsReader getRowsChan(platform::Context, platform::CancelFunc,
                                platform::json::StreamReader&);
  explicit RowsReader(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
  std::thread task_;
};

// Starts the row reader on decoder, positioned after the column list. The
// task reads with ctx, and stop must cancel ctx: that is how Finish
// interrupts a read that waits for body bytes. decoder must outlive the
// returned reader, and nothing else may use it meanwhile.
[[nodiscard]] RowsReader getRowsChan(platform::Context ctx, platform::CancelFunc stop,
                                     platform::json::StreamReader& decoder);

}  // namespace export_api
