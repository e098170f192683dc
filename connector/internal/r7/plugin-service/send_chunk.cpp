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

tools::types::DataType NextList(const ResParams& res) {
  if (res.SpentChan) {
    if (auto spent = res.SpentChan->TryReceive()) {
      spent->Clear();
      return std::move(*spent);
    }
  }
  return tools::types::DataType::Empty();
}

}  // namespace plugin_service
