#include "connector/internal/r7/plugin-use-case/use_case.h"
#include "platform/errors/crash.h"
#include "platform/strings/ascii.h"
#include "platform/strings/utf8.h"
#include "platform/sync/task_group.h"
#include "tools/types/field_value.h"

namespace r7::plugin_use_case {
namespace {

namespace pc = tools::plugin_client;
using tools::types::FieldValue;
using tools::types::GetFieldValue;

const std::vector<FieldValue>& Fields(const tools::types::FieldValues& fields) {
  static const std::vector<FieldValue> kNone;
  return fields ? *fields : kNone;
}

// The text from the last "." after the last "/" of name; empty without one.
std::string_view Extension(std::string_view name) {
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// The load task's work: download the file and hand it to its reader, which
// sends the rows and any failure on the queues.
void read(const plugin_service::Interface& service, const platform::Context& ctx,
          const pc::LoadDataRequest& req, const ::plugin_use_case::LoadStreams& streams) {
  const auto& query = Fields(req.QueryFields);
  auto client = service.GetPluginClient(Fields(req.ConnectFields));
  auto file = client->GetFile(ctx, GetFieldValue(query, "id"));
  if (!file) {
    (void)streams.errors->Send(
        ctx, platform::Wrap(file.error(), "plugin_use_case useCase read GetFile failed"));
    return;
  }
  const bool xlsx = Extension(file->FileName) == ".xlsx";
  plugin_service::FileParams params{std::move(*file), query,
                                    req.Columns.value_or(std::vector<tools::types::ColumnInfo>{}),
                                    req.Limit};
  plugin_service::ResParams res{streams.data, streams.errors, streams.spent};
  if (xlsx) {
    service.ReadXLSX(ctx, std::move(params), res);
  } else {
    service.ReadCSV(ctx, std::move(params), res);
  }
}

}  // namespace

const plugin_service::Interface& UseCase::service() const {
  if (!pluginService_) platform::Crash("plugin_use_case useCase pluginService is nil!");
  return *pluginService_;
}

platform::Error UseCase::CheckConnection(const platform::Context& ctx,
                                         const pc::ConnectRequest& req) const {
  auto client = service().GetPluginClient(Fields(req.ConnectFields));
  if (auto err = client->CheckConnection(ctx); err) {
    return platform::Wrap(err, "plugin_use_case useCase CheckConnection CheckConnection failed");
  }
  return {};
}

platform::Result<pc::DatasetListResponse> UseCase::DatasetList(
    const platform::Context& ctx, const pc::DatasetListRequest& req) const {
  auto client = service().GetPluginClient(Fields(req.ConnectFields));
  const auto& query = Fields(req.QueryFields);
  const std::string search = platform::strings::ToLowerUnicode(GetFieldValue(query, "search"));
  const std::string& id = GetFieldValue(query, "id");
  TRY_ASSIGN(auto listing,
             client->ListDir(ctx, id.empty() ? "@common" : id,
                             {.OrderBy = "title",
                              .OrderDirection = "ascending",
                              .Offset = GetFieldValue(query, "offset"),
                              .Limit = GetFieldValue(query, "limit")}),
             "plugin_use_case useCase DatasetList ListDir failed");

  auto matches = [&search](const std::string& title) {
    return search.empty() || platform::strings::ToLowerUnicode(title).find(search) != std::string::npos;
  };
  pc::DatasetListResponse out;
  out.Rows.emplace();
  for (const auto& folder : listing.Folders) {
    if (!matches(folder.Title)) continue;
    out.Rows->push_back({std::to_string(folder.ID), folder.Title, true});
  }
  for (const auto& file : listing.Files) {
    const std::string ext = platform::strings::ToLower(file.FileExst);
    if (ext != ".xlsx" && ext != ".csv" && ext != ".txt") continue;
    if (!matches(file.Title)) continue;
    out.Rows->push_back({std::to_string(file.ID), file.Title, std::nullopt});
  }
  out.Total = listing.Total;
  return out;
}

platform::Result<pc::GetColumnsResponse> UseCase::GetColumns(const platform::Context& ctx,
                                                             const pc::GetColumnsRequest& req) const {
  const auto& query = Fields(req.QueryFields);
  auto client = service().GetPluginClient(Fields(req.ConnectFields));
  TRY_ASSIGN(auto file, client->GetFile(ctx, GetFieldValue(query, "id")),
             "plugin_use_case useCase GetColumns GetFile failed");
  // The extension of the downloaded name decides, letter case included.
  const bool xlsx = Extension(file.FileName) == ".xlsx";
  plugin_service::FileParams params{std::move(file), query, {}, 0};
  if (xlsx) {
    TRY_ASSIGN(auto columns, service().GetColumnsXLSX(ctx, std::move(params)),
               "plugin_use_case useCase GetColumns GetColumnsXLSX failed");
    return columns;
  }
  TRY_ASSIGN(auto columns, service().GetColumnsCSV(ctx, std::move(params)),
             "plugin_use_case useCase GetColumns GetColumnsCSV failed");
  return columns;
}

::plugin_use_case::LoadStreams UseCase::LoadData(const platform::Context& ctx,
                                                 const pc::LoadDataRequest& req) const {
  // The reader runs ahead of the writer by at most a bounded number of rows
  // (see NewLoadStreams).
  ::plugin_use_case::LoadStreams streams = ::plugin_use_case::NewLoadStreams(req.Limit);
  // The task runs on the file service's load group, which cancels and joins
  // it before the service goes; the service therefore outlives the task and
  // is held by reference (a shared owner inside its own task could end up
  // joining itself). The task owns copies of all else it uses; every send
  // it makes ends with its context. Nothing it throws ends the process: an
  // escaping exception becomes the load's error.
  const plugin_service::Interface& svc = service();  // a missing service stops the process here
  platform::Error started =
      svc.StartLoad(ctx, [&svc, req, streams](const platform::Context& load_ctx) {
        platform::Error panic = platform::CatchPanic([&] {
          read(svc, load_ctx, req, streams);
          return platform::Error();
        });
        if (panic) (void)streams.errors->Send(load_ctx, panic);
        streams.data->Close();
        streams.errors->Close();
      });
  if (started) {
    // No task to send the failure: it waits in a queue of its own.
    streams.errors = std::make_shared<platform::Channel<platform::Error>>(1);
    platform::Error failure = platform::Wrap(started, "plugin_use_case useCase LoadData StartLoad failed");
    (void)streams.errors->TrySend(failure);
    streams.errors->Close();
    streams.data->Close();
  }
  return streams;
}

}  // namespace r7::plugin_use_case
