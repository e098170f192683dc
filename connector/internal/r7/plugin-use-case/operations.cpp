#include <stdexcept>
#include <thread>

#include "connector/internal/r7/plugin-use-case/use_case.h"
#include "platform/strings/ascii.h"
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

// Appends code point cp to out in UTF-8.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The lower-case form of a capital letter of the Latin (ASCII and Latin-1)
// and Cyrillic alphabets; other code points as they are.
char32_t LowerRune(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;  // А..Я
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;  // Ѐ..Џ, Ё among them
  // Paired Cyrillic letters beyond the basic alphabet: capital even, small odd.
  if (((cp >= 0x460 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x4BF) ||
       (cp >= 0x4D0 && cp <= 0x52F)) &&
      cp % 2 == 0) {
    return cp + 1;
  }
  return cp;
}

// Lower-cases text as UTF-8; bytes that are not valid UTF-8 stay as they are.
std::string LowerUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    bool valid = len != 0 && i + len <= text.size();
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!valid) {
      out += text[i++];
      continue;
    }
    AppendUtf8(out, LowerRune(cp));
    i += len;
  }
  return out;
}

// The text from the last "." after the last "/" of name; empty without one.
std::string_view Extension(std::string_view name) {
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

}  // namespace

const plugin_service::Interface& UseCase::service() const {
  if (!pluginService_) throw std::logic_error("plugin_use_case useCase pluginService is nil!");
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
  const std::string search = LowerUtf8(GetFieldValue(query, "search"));
  const std::string& id = GetFieldValue(query, "id");
  TRY_ASSIGN(auto listing,
             client->ListDir(ctx, id.empty() ? "@common" : id,
                             {.OrderBy = "title",
                              .OrderDirection = "ascending",
                              .Offset = GetFieldValue(query, "offset"),
                              .Limit = GetFieldValue(query, "limit")}),
             "plugin_use_case useCase DatasetList ListDir failed");

  auto matches = [&search](const std::string& title) {
    return search.empty() || LowerUtf8(title).find(search) != std::string::npos;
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
  // Rendezvous queues: the reader is never more than one chunk ahead.
  ::plugin_use_case::LoadStreams streams{std::make_shared<platform::Channel<pc::DataChunk>>(),
                                         std::make_shared<platform::Channel<platform::Error>>()};
  // The task owns copies of all it uses. Every send it makes ends with ctx,
  // so it cannot outlive a handler that stopped reading for long, and it is
  // detached rather than joined.
  std::thread([service = pluginService_, ctx, req, streams] {
    if (!service) throw std::logic_error("plugin_use_case useCase pluginService is nil!");
    const auto& query = Fields(req.QueryFields);
    auto client = service->GetPluginClient(Fields(req.ConnectFields));
    auto file = client->GetFile(ctx, GetFieldValue(query, "id"));
    if (!file) {
      (void)streams.errors->Send(
          ctx, platform::Wrap(file.error(), "plugin_use_case useCase read GetFile failed"));
    } else {
      const bool xlsx = Extension(file->FileName) == ".xlsx";
      plugin_service::FileParams params{std::move(*file), query,
                                        req.Columns.value_or(std::vector<tools::types::ColumnInfo>{}),
                                        req.Limit};
      plugin_service::ResParams res{streams.data, streams.errors};
      if (xlsx) {
        service->ReadXLSX(ctx, std::move(params), res);
      } else {
        service->ReadCSV(ctx, std::move(params), res);
      }
    }
    streams.data->Close();
    streams.errors->Close();
  }).detach();
  return streams;
}

}  // namespace r7::plugin_use_case
