#pragma once

// The R7-Office connector's use case: lists document-server folders as
// datasets and reads a chosen file through the file service. Holds only a
// shared reference to the file service; safe for concurrent use.

#include <memory>

#include "connector/internal/plugin-use-case/interfaces.h"
#include "connector/internal/r7/plugin-service/service.h"

namespace r7::plugin_use_case {

class UseCase : public ::plugin_use_case::Interface, public ::plugin_use_case::ApiInterfaceList {
 public:
  // Every operation but Info needs the file service; Info alone works without.
  explicit UseCase(std::shared_ptr<const plugin_service::Interface> service = nullptr)
      : pluginService_(std::move(service)) {}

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

 private:
  // The file service; stops the process when there is none.
  const plugin_service::Interface& service() const;

  const std::shared_ptr<const plugin_service::Interface> pluginService_;
};

}  // namespace r7::plugin_use_case
