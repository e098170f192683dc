#include "connector/internal/r7/plugin-service/service.h"

namespace plugin_service {

const platform::Error ErrContextDone = platform::Error::New("context done");

platform::Error SendChunk(const platform::Context& ctx,
                          platform::Channel<tools::plugin_client::DataChunk>& queue,
                          tools::plugin_client::DataChunk chunk) {
  if (ctx.Done()) return ErrContextDone;
  platform::Error err = queue.Send(ctx, std::move(chunk));
  // The context's own text ("context canceled") would read as if the reader
  // had been cancelled by someone; the send merely found the load over.
  if (err && ctx.Done()) return ErrContextDone;
  return err;
}

tools::types::Row& RowRecycler::Add(tools::types::DataType& rows) {
  if (spare_.empty() && spent_ != nullptr) {
    if (auto spent = spent_->TryReceive(); spent && spent->size() <= reserve_) {
      for (tools::types::Row& r : spent->rows()) spare_.push_back(std::move(r));
      if (!spare_list_) {
        spent->Clear();
        spare_list_ = std::move(*spent);
      }
    }
  }
  if (spare_.empty()) return rows.Add();
  tools::types::Row& row = rows.Add(std::move(spare_.back()));
  spare_.pop_back();
  row.clear();
  return row;
}

tools::types::DataType RowRecycler::NewList() {
  if (!spare_list_) return tools::types::DataType::Empty(reserve_);
  tools::types::DataType list = std::move(*spare_list_);
  spare_list_.reset();
  return list;
}

}  // namespace plugin_service
