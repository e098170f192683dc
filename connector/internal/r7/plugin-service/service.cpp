#include "connector/internal/r7/plugin-service/service.h"

#include "connector/internal/r7/plugin-service/csv_reader.h"
#include "connector/internal/r7/plugin-service/xlsx_reader.h"
#include "platform/errors/crash.h"
#include "platform/memory/release.h"
#include "platform/sync/task_group.h"

namespace plugin_service {
namespace {

using tools::plugin_client::GetColumnsResponse;

class pluginService final : public Interface {
 public:
  explicit pluginService(const tools::remote::HTTPClientService& http) : httpService_(http) {}
  ~pluginService() override {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), kLoadStopLimit);
    platform::Error err = Shutdown(ctx);
    cancel();
    if (err) platform::Crash("plugin_service pluginService loads did not stop: " + err.Text());
  }
  pluginService(const pluginService&) = delete;
  pluginService& operator=(const pluginService&) = delete;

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
    // The workbook and its strings, held whole until here, go back to the
    // system before the (small) answer is written.
    auto out = plugin_service::GetColumnsXLSX(ctx, std::move(params));
    platform::memory::ReleaseFreeMemory();
    return out;
  }
  void ReadCSV(const platform::Context& ctx, FileParams params, ResParams res) const override {
    readCSV(ctx, std::move(params), res);
  }
  void ReadXLSX(const platform::Context& ctx, FileParams params, ResParams res) const override {
    plugin_service::ReadXLSX(ctx, std::move(params), std::move(res));
  }

  platform::Error StartLoad(const platform::Context& ctx,
                            std::function<void(const platform::Context&)> task) const override {
    return loads_.Go([ctx, task = std::move(task)](const platform::Context& group) {
      // The load's context ends with the request's or with the group's.
      auto [load_ctx, cancel] = platform::WithCancel(ctx);
      // The task sends its own failures, exceptions included, on its
      // load's queues; whatever could still escape here must not end the
      // other loads, as a task error of the group would.
      (void)platform::CatchPanic([&] {
        platform::CancelGuard on_shutdown(group, cancel);
        task(load_ctx);
        return platform::Error();
      });
      cancel();
      // The load's download, reader and rows are gone: their pages go back
      // to the system now, once per load, on the load's own task rather
      // than on a request's path. A big or hostile load would otherwise
      // leave the idle service holding what it used.
      platform::memory::ReleaseFreeMemory();
      return platform::Error();
    });
  }

  platform::Error Shutdown(const platform::Context& ctx) override {
    loads_.Cancel();
    return platform::Wrap(loads_.Wait(ctx), "plugin_service pluginService Shutdown failed");
  }

 private:
  const tools::remote::HTTPClientService& httpService_;
  // Last, so that it goes first: its destructor joins what is left, and
  // the loads use the members above.
  mutable platform::TaskGroup loads_{platform::Background()};
};

}  // namespace

std::string NormalizeAddress(std::string address) {
  if (address.size() < 4 || !address.starts_with("http")) address.insert(0, "http://");
  if (address.ends_with('/')) address.pop_back();
  return address;
}

std::shared_ptr<Interface> NewService(const tools::remote::HTTPClientService& http) {
  return std::make_shared<pluginService>(http);
}

}  // namespace plugin_service
