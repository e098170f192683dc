#include "connector/internal/r7/plugin-service/service.h"

#include "connector/internal/r7/plugin-service/csv_reader.h"
#include "connector/internal/r7/plugin-service/xlsx_reader.h"

namespace plugin_service {
namespace {

using tools::plugin_client::GetColumnsResponse;

class pluginService final : public Interface {
 public:
  explicit pluginService(const tools::remote::HTTPClientService& http) : httpService_(http) {}

  std::unique_ptr<r7_client::Interface> GetPluginClient(
      const std::vector<tools::types::FieldValue>& fields) const override {
    return r7_client::NewClient(tools::types::GetFieldValue(fields, "login"),
                                tools::types::GetFieldValue(fields, "password"),
                                NormalizeAddress(tools::types::GetFieldValue(fields, "address")),
                                httpService_);
  }

  platform::Result<GetColumnsResponse> GetColumnsCSV(const platform::Context& ctx,
                                                     FileParams params) const override {
    return getColumnsCSV(ctx, std::move(params));
  }
  platform::Result<GetColumnsResponse> GetColumnsXLSX(const platform::Context& ctx,
                                                      FileParams params) const override {
    return plugin_service::GetColumnsXLSX(ctx, std::move(params));
  }
  void ReadCSV(const platform::Context& ctx, FileParams params, ResParams res) const override {
    readCSV(ctx, std::move(params), res);
  }
  void ReadXLSX(const platform::Context& ctx, FileParams params, ResParams res) const override {
    plugin_service::ReadXLSX(ctx, std::move(params), std::move(res));
  }

 private:
  const tools::remote::HTTPClientService& httpService_;
};

}  // namespace

std::string NormalizeAddress(std::string address) {
  if (address.size() < 4 || !address.starts_with("http")) address.insert(0, "http://");
  if (address.ends_with('/')) address.pop_back();
  return address;
}

std::shared_ptr<const Interface> NewService(const tools::remote::HTTPClientService& http) {
  return std::make_shared<pluginService>(http);
}

}  // namespace plugin_service
