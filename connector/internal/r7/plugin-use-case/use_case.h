#pragma once

// The R7-Office connector's use case. Stateless; safe for concurrent use.

#include "connector/internal/plugin-use-case/interfaces.h"

namespace r7::plugin_use_case {

class UseCase : public ::plugin_use_case::Interface, public ::plugin_use_case::ApiInterfaceList {
 public:
  platform::Error CheckConnection(const platform::Context& ctx,
                                  const tools::plugin_client::ConnectRequest& req) const override;
  platform::Result<tools::plugin_client::GetColumnsResponse> GetColumns(
      const platform::Context& ctx, const tools::plugin_client::GetColumnsRequest& req) const override;
  ::plugin_use_case::LoadStreams LoadData(const platform::Context& ctx,
                                          const tools::plugin_client::LoadDataRequest& req) const override;
  platform::Result<tools::plugin_client::DatasetListResponse> DatasetList(
      const platform::Context& ctx, const tools::plugin_client::DatasetListRequest& req) const override;

  // Builds the descriptor afresh from constants, the service name and the
  // service version; ctx is not used.
  tools::plugin_client::InfoResponse Info(const platform::Context& ctx) const override;
};

}  // namespace r7::plugin_use_case
