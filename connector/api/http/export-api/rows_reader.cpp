#include "connector/api/http/export-api/rows_reader.h"

#include <atomic>
#include <utility>

#include "platform/json/bind.h"

namespace export_api {

struct RowsReader::State {
  platform::Context ctx;
  platform::CancelFunc cancel;
  platform::json::StreamReader& decoder;
  std::shared_ptr<platform::Channel<plugin_use_case::Row>> rows =
      std::make_shared<platform::Channel<plugin_use_case::Row>>(kRowsQueueSize);
  std::atomic<bool> stopped{false};  // the stop signal
  platform::Error err;               // the task's error; read after the task ended
  bool finished = false;             // Finish ran

  // The task: decode, queue, repeat, until the end of the body, a failure
  // or the stop signal.
  platform::Error Run() {
    while (!stopped.load()) {
      plugin_use_case::Row row;
      if (platform::Error err = platform::json::Decode(ctx, decoder, &row)) {
        // A read interrupted by the stop signal is no failure of the body.
        if (platform::Is(err, platform::io::ErrEOF) || stopped.load()) return {};
        return platform::Wrap(err, "plugin_api - getRowsChan Decode failed");
      }
      if (platform::Error err = rows->Send(ctx, std::move(row))) {
        if (stopped.load()) return {};
        return err;
      }
    }
    return {};
  }
};

RowsReader getRowsChan(platform::Context ctx, platform::CancelFunc stop,
                       platform::json::StreamReader& decoder) {
  auto state = std::unique_ptr<RowsReader::State>(
      new RowsReader::State{std::move(ctx), std::move(stop), decoder});
  return RowsReader(std::move(state));
}

RowsReader::RowsReader(std::unique_ptr<State> state) : state_(std::move(state)) {
  task_ = std::thread([s = state_.get()] {
    s->err = s->Run();
    // Closing first lets the exporter see the end of the rows at once.
    s->rows->Close();
  });
}

RowsReader::~RowsReader() {
  if (state_ && !state_->finished) (void)Finish();
}

plugin_use_case::RowsQueue RowsReader::Rows() const {
  return plugin_use_case::RowsQueue(state_->rows);
}

platform::Error RowsReader::Finish() {
  state_->finished = true;
  state_->stopped.store(true);
  // Wakes a task blocked in a body read or on a full queue. The task ends
  // promptly: both waits end with the context.
  state_->cancel();
  if (task_.joinable()) task_.join();
  return state_->err;
}

}  // namespace export_api
