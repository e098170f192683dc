#include "connector/internal/r7/plugin-use-case/use_case.h"

namespace r7::plugin_use_case {
namespace {

// The document-server operations arrive with the R7-Office client; until
// then they fail plainly rather than pretend.
platform::Error NotAvailable(std::string_view op) {
  return platform::Errorf("r7_plugin_use_case {} failed: not available yet", op);
}

}  // namespace

platform::Error UseCase::CheckConnection(const platform::Context&,
                                         const tools::plugin_client::ConnectRequest&) const {
  return NotAvailable("CheckConnection");
}

platform::Result<tools::plugin_client::GetColumnsResponse> UseCase::GetColumns(
    const platform::Context&, const tools::plugin_client::GetColumnsRequest&) const {
  return platform::Fail(NotAvailable("GetColumns"));
}

::plugin_use_case::LoadStreams UseCase::LoadData(const platform::Context& ctx,
                                                 const tools::plugin_client::LoadDataRequest&) const {
  ::plugin_use_case::LoadStreams streams{
      std::make_shared<platform::Channel<tools::plugin_client::DataChunk>>(),
      std::make_shared<platform::Channel<platform::Error>>(1)};
  (void)streams.errors->Send(ctx, NotAvailable("LoadData"));
  streams.errors->Close();
  streams.data->Close();
  return streams;
}

platform::Result<tools::plugin_client::DatasetListResponse> UseCase::DatasetList(
    const platform::Context&, const tools::plugin_client::DatasetListRequest&) const {
  return platform::Fail(NotAvailable("DatasetList"));
}

}  // namespace r7::plugin_use_case
