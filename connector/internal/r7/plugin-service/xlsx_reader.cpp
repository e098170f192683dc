#include "connector/internal/r7/plugin-service/xlsx_reader.h"

#include <charconv>
#include <utility>

#include "connector/internal/r7/plugin-service/csv_reader.h"
#include "connector/internal/r7/plugin-service/xlsx_types.h"
#include "platform/http/body.h"
#include "platform/io/reader.h"
#include "platform/json/writer.h"
#include "platform/xlsx/cell_ref.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/remote/plugin-client/detect_type.h"

namespace plugin_service {
namespace {

namespace xlsx = platform::xlsx;
namespace pc = tools::plugin_client;
using platform::Error;
using platform::Result;

// The whole download in one buffer (taken over when the body already holds
// it, else read with io::ReadAll, sized by its declared length), then
// closed. Fails with the read's failure or when it passes kMaxWorkbookBytes.
Result<std::string> ReadAll(const platform::Context& ctx, r7_client::GetFileResponse& file) {
  // A download already held whole moves over as it is: the workbook is then
  // in memory once.
  if (auto held = platform::http::TakeBytes(*file.Reader)) {
    (void)file.Reader->Close();
    if (held->size() > kMaxWorkbookBytes) {
      return platform::Fail(platform::Errorf("the workbook is larger than {} bytes", kMaxWorkbookBytes));
    }
    return std::move(*held);
  }
  auto bytes = platform::io::ReadAll(ctx, *file.Reader, kMaxWorkbookBytes, file.FileLength);
  if (auto err = file.Reader->Close(); err) {
    tools::logging::System().ErrorlnWithCtx(ctx, "plugin_service pluginService ReadAll Close failed");
  }
  if (!bytes && platform::Is(bytes.error(), platform::io::ErrTooLarge)) {
    return platform::Fail(platform::Errorf("the workbook is larger than {} bytes", kMaxWorkbookBytes));
  }
  return bytes;
}

// The types the request asks for, by column position.
std::vector<std::string_view> RequestedTypes(const std::vector<tools::types::ColumnInfo>& columns) {
  std::vector<std::string_view> types;
  std::vector<bool> set;
  for (const auto& c : columns) {
    // Paths are compared as texts: only the decimal form of a position ("7",
    // not "07") names it.
    std::size_t position = 0;
    auto [ptr, ec] = std::from_chars(c.Path.data(), c.Path.data() + c.Path.size(), position);
    if (ec != std::errc() || ptr != c.Path.data() + c.Path.size() || position >= xlsx::kMaxColumns ||
        (c.Path.size() > 1 && c.Path[0] == '0')) {
      continue;
    }
    if (types.size() <= position) {
      types.resize(position + 1);
      set.resize(position + 1);
    }
    if (set[position]) continue;  // the first column with a path counts
    types[position] = c.Type;
    set[position] = true;
  }
  return types;
}


// Row 1's texts as the sheet shows them; empty names become their position.
Result<std::vector<std::string>> getColumnNames(const platform::Context& ctx, const xlsx::Workbook& book,
                                                xlsx::Rows& rows) {
  std::vector<std::string> names;
  TRY_ASSIGN(bool more, rows.Next(ctx), "plugin_service getColumnNames rows.Columns failed");
  if (!more) return names;
  for (const auto& cell : rows.cells()) {
    names.push_back(book.FormattedValue(cell));
    if (names.back().empty()) names.back() = std::to_string(names.size());
  }
  return names;
}

Result<pc::GetColumnsResponse> getColumnsXLSX(const platform::Context& ctx, const xlsx::Workbook& book) {
  const auto& sheets = book.SheetNames();
  TRY_ASSIGN(auto rows, book.OpenRows(ctx, sheets.empty() ? std::string_view() : sheets.front()),
             "plugin_service pluginService GetColumnsXLSX Rows failed");
  TRY_ASSIGN(auto names, getColumnNames(ctx, book, *rows),
             "plugin_service pluginService GetColumnsXLSX getColumnNames failed");
  const XlsxCellTests tests(book.styles());
  TRY_ASSIGN(auto types, getColumnTypes(ctx, tests, *rows, names),
             "plugin_service pluginService GetColumnsXLSX getColumnTypes failed");
  pc::GetColumnsResponse out;
  out.Columns.emplace();
  out.Columns->reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view type = i < types.size() && types[i] ? *types[i] : pc::kTypeString;
    out.Columns->push_back({std::move(names[i]), std::to_string(i), std::string(type), DetectBaseType(type)});
  }
  return out;
}

// The text before each cell's value in a written row, by cell position:
// `,"7":` (the first one written in a row starts with `{` instead). Grows
// with the widest row met; the keys' byte order is the order cells are
// written in.
struct RowPrefixes {
  RowKeys keys;
  std::vector<std::string> text;

  explicit RowPrefixes(std::size_t n) { Grow(n); }
  void Grow(std::size_t n) {
    if (n <= text.size() && !text.empty()) return;
    keys = MakeRowKeys(n);
    text.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      text[i] = ",";
      platform::json::AppendQuoted(&text[i], keys.keys[i]);
      text[i].push_back(':');
    }
  }
};

// Writes the current row of rows into list as its JSON object: one member per
// cell position, in the byte order of the keys. False when every cell is
// empty (the row is then not added).
Result<bool> encodeRow(const xlsx::Workbook& book, const XlsxCellTests& tests, const xlsx::Rows& rows,
                       const std::vector<std::string_view>& requested, RowPrefixes& prefixes,
                       tools::types::DataType& list) {
  const auto cells = rows.cells();
  bool any = false;
  for (const auto& c : cells) any |= !c.value.empty();
  if (!any) return false;
  if (rows.row_number() > xlsx::kMaxRows) {
    TRY_ASSIGN(auto ref, xlsx::CoordinatesToCellName(1, rows.row_number()),
               "plugin_service pluginService LoadXLSX CoordinatesToCellName failed");
    (void)ref;
  }
  prefixes.Grow(cells.size());
  std::string& out = list.AppendEncoded();
  const std::size_t start = out.size();
  for (const std::size_t i : prefixes.keys.order) {
    if (i >= cells.size()) continue;
    const auto column = static_cast<std::int64_t>(i + 1);
    if (column > xlsx::kMaxColumns) {
      TRY_ASSIGN(auto ref, xlsx::CoordinatesToCellName(column, rows.row_number()),
                 "plugin_service pluginService LoadXLSX CoordinatesToCellName failed");
      (void)ref;
    }
    const std::string_view raw = cells[i].value;
    const std::string_view type = i < requested.size() ? requested[i] : std::string_view();
    if (type == pc::kTypeTime) {
      if (const auto t = serialToTime(raw)) {
        // Such a time lies in years 1899 to 9999, which always have a text.
        out.append(prefixes.text[i]);
        out.push_back('"');
        (void)tools::types::AppendTime(&out, *t);
        out.push_back('"');
        continue;
      }
      platform::json::AppendQuotedAfter(&out, prefixes.text[i], raw);
    } else if (tests.isTime(rows, column)) {
      platform::json::AppendQuotedAfter(&out, prefixes.text[i], getFormattedTime(book, raw, cells[i]));
    } else {
      platform::json::AppendQuotedAfter(&out, prefixes.text[i], raw);
    }
  }
  out[start] = '{';
  out.push_back('}');
  return true;
}

// Hands rows to the data queue as one chunk without progress.
Error sendData(const platform::Context& ctx, const ResParams& res, tools::types::DataType rows, bool complete) {
  pc::DataChunk chunk;
  chunk.Data = std::move(rows);
  chunk.Complete = complete;
  return SendChunk(ctx, *res.DataChan, std::move(chunk));
}

// The load; returns its failure, already wrapped, or nothing when it sent
// the final chunk or ctx ended.
Error readXLSX(const platform::Context& ctx, FileParams& params, const ResParams& res) {
  auto bytes = ReadAll(ctx, params.File);
  if (!bytes) return Wrap(bytes.error(), "plugin_service pluginService ReadXLSX ReadAll failed");
  auto book = xlsx::Workbook::Open(ctx, *bytes);
  if (!book) {
    if (ctx.Done()) return {};
    return Wrap(book.error(), "plugin_service pluginService ReadXLSX OpenReader failed");
  }
  const auto& sheets = (*book)->SheetNames();
  auto rows = (*book)->OpenRows(ctx, sheets.empty() ? std::string_view() : sheets.front());
  if (!rows) {
    if (ctx.Done()) return {};
    return Wrap(rows.error(), "plugin_service pluginService LoadXLSX GetSheetName failed");
  }
  const XlsxCellTests tests((*book)->styles());
  const auto requested = RequestedTypes(params.Columns);
  RowPrefixes prefixes(requested.size());
  const std::int64_t limit = params.Limit;

  // 1. Row 1 is the header.
  auto header = (*rows)->Next(ctx);
  if (!header) {
    if (ctx.Done()) return {};
    return Wrap(header.error(), "plugin_service pluginService LoadXLSX Columns failed");
  }
  tools::types::DataType list = NextList(res);
  for (bool more = *header; more;) {
    // 2. The next row number, held by the sheet or not.
    auto next = (*rows)->Next(ctx);
    // A walk stopped by the context's end ends the load quietly.
    if (!next) return ctx.Done() ? Error() : Wrap(next.error(), "plugin_service pluginService LoadXLSX Columns failed");
    if (!*next) break;
    if (ctx.Done()) return {};
    auto added = encodeRow(**book, tests, **rows, requested, prefixes, list);
    if (!added) return Wrap(added.error(), "plugin_service pluginService LoadXLSX buildData failed");
    // 3. A full list goes out; with a limit of 0 so does every empty list,
    //    which only leading empty rows leave behind.
    if (static_cast<std::int64_t>(list.size()) == limit) {
      if (auto err = sendData(ctx, res, std::exchange(list, NextList(res)), false); err) {
        return Wrap(err, "plugin_service pluginService ReadXLSX sendData failed");
      }
    }
  }
  if (auto err = sendData(ctx, res, std::move(list), true); err) {
    return Wrap(err, "plugin_service pluginService ReadXLSX sendData failed");
  }
  return {};
}

}  // namespace

Result<pc::GetColumnsResponse> GetColumnsXLSX(const platform::Context& ctx, FileParams params) {
  TRY_ASSIGN(auto bytes, ReadAll(ctx, params.File), "plugin_service pluginService GetColumnsXLSX ReadAll failed");
  TRY_ASSIGN(auto book, xlsx::Workbook::Open(ctx, bytes), "plugin_service pluginService GetColumnsXLSX OpenReader failed");
  TRY_ASSIGN(auto columns, getColumnsXLSX(ctx, *book), "plugin_service pluginService GetColumnsXLSX getColumnsXLSX failed");
  return columns;
}

void ReadXLSX(const platform::Context& ctx, FileParams params, ResParams res) {
  if (auto err = readXLSX(ctx, params, res); err) (void)res.ErrorChan->Send(ctx, std::move(err));
}

}  // namespace plugin_service
