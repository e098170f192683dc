/*
 * Reads a CSV file as a byte stream, either to describe its columns or to load its rows. Both
 * paths build a csvSource, which stacks an optional decoder, a byte counter and the CSV parser
 * over the file's reader, and both close it on success and on failure. The column path stops as
 * soon as each column has a type. The load path turns records into JSON objects keyed by column
 * index and sends them in chunks, and a failure goes to the error queue once the file is closed.
 */
#include "connector/internal/r7/plugin-service/csv_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "platform/encoding/reader.h"
#include "platform/json/writer.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/remote/plugin-client/detect_type.h"

namespace plugin_service {

namespace pc = tools::plugin_client;
using platform::Error;
using platform::Result;

// Counts only bytes that were read successfully. The CSV reader pulls them a buffer at a time, so
// the count can run ahead of the rows parsed so far.
Result<std::size_t> ReaderProgress::Read(const platform::Context& ctx, std::span<char> out) {
  auto n = reader_.Read(ctx, out);
  if (!n) return platform::Fail(platform::Wrap(n.error(), "plugin_service ReaderProgress Read Read failed"));
  bytesRead_ += static_cast<std::int64_t>(*n);
  return n;
}

csvSource::csvSource(const platform::Context& ctx, r7_client::GetFileResponse& file,
                     std::string_view encoding, char delimiter)
    : ctx_(ctx), file_(file) {
  decoder_ = platform::encoding::NewDecodingReader(*file_.Reader, encoding);
  // A null decoder means the file's bytes are parsed as they are; otherwise the bytes counted are
  // the decoded ones.
  progress_ = std::make_unique<ReaderProgress>(decoder_ ? *decoder_ : *file_.Reader, file_.FileLength);
  reader_ = std::make_unique<platform::csv::Reader>(
      *progress_, platform::csv::Options{.delimiter = delimiter, .buffer_size = kCSVBufferSize});
}

void csvSource::Close() {
  // Makes a repeated call harmless, so the file's reader is closed once.
  if (closed_) return;
  closed_ = true;
  if (!file_.Reader) return;
  if (Error err = file_.Reader->Close()) {
    tools::logging::System().ErrorlnWithCtx(ctx_, "plugin_service _ makeCSVReader Close failed");
  }
}

// The source reads through file.Reader, so file must outlive it. Without query fields the file is
// taken as utf-8 separated by semicolons; of a longer delimiter only the first byte counts, so
// "||" means '|'.
std::unique_ptr<csvSource> makeCSVReader(const platform::Context& ctx,
                                         r7_client::GetFileResponse& file,
                                         const std::vector<tools::types::FieldValue>& query_fields) {
  const std::string& delimiter = tools::types::GetFieldValue(query_fields, "delimiter");
  std::string encoding = tools::types::GetFieldValue(query_fields, "encoding");
  if (encoding.empty()) encoding = "utf-8";
  return std::make_unique<csvSource>(ctx, file, encoding, delimiter.empty() ? ';' : delimiter[0]);
}

// Keys are the column indexes as text, and order lists the columns by the byte order of those
// keys. For 11 columns that is 0, 1, 10, 2, 3 and so on up to 9, because "10" sorts before "2".
RowKeys MakeRowKeys(std::size_t n) {
  RowKeys k;
  k.keys.reserve(n);
  k.order.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    k.keys.push_back(std::to_string(i));
    k.order[i] = i;
  }
  std::sort(k.order.begin(), k.order.end(),
            [&](std::size_t a, std::size_t b) { return k.keys[a] < k.keys[b]; });
  return k;
}

namespace {

// The failure of a read: the record's own failure, or "EOF" when the data
// ended before the record began.
Error ReadFailure(const Result<bool>& read) {
  // A read that succeeded but returned false found no record, which callers treat as a failure
  // where a header is required.
  return read ? platform::io::ErrEOF : read.error();
}

Result<pc::GetColumnsResponse> GetColumns(const platform::Context& ctx, csvSource& src) {
  platform::csv::Reader& reader = src.reader();
  // 1. The header.
  auto header = reader.Read(ctx);
  if (!header || !*header) {
    return platform::Fail(platform::Wrap(
        platform::Wrap(ReadFailure(header), "plugin_use_case useCase GetColumns Read failed"),
        "plugin_service pluginService GetColumnsCSV readHeader failed"));
  }
  std::vector<tools::types::ColumnInfo> columns(reader.fields().size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string_view name = reader.fields()[i];
    // An unnamed column is named by its position counted from one, while Path counts from zero:
    // the header "a;;c" gives names a, 2, c and paths 0, 1, 2.
    columns[i].Name = name.empty() ? std::to_string(i + 1) : std::string(name);
    columns[i].Path = std::to_string(i);
  }
  // 2. Each column's type from its first non-empty value; reading stops
  //    once every column has one.
  std::vector<std::size_t> untyped(columns.size());
  for (std::size_t i = 0; i < untyped.size(); ++i) untyped[i] = i;
  while (!untyped.empty()) {
    auto more = reader.Read(ctx);
    if (!more) return platform::Fail(platform::Wrap(more.error(), "plugin_use_case useCase GetColumns Read failed"));
    if (!*more) break;
    const auto fields = reader.fields();
    // Only columns still without a type are looked at, so a later value never changes a type
    // already found. With rows ";5" and "x;7", column 1 is typed from "5" and column 0 from "x",
    // and reading ends after the second row.
    std::erase_if(untyped, [&](std::size_t i) {
      if (fields[i].empty()) return false;
      columns[i].Type = pc::DetectType(fields[i]);
      return true;
    });
  }
  // 3. A column without any value takes the type of the empty text.
  for (std::size_t i : untyped) columns[i].Type = pc::DetectType("");
  for (auto& c : columns) c.BaseType = DetectBaseType(c.Type);
  pc::GetColumnsResponse out;
  out.Columns = std::move(columns);
  out.ProgressType = tools::types::ProgressType::ProgressTypeBytes;
  return out;
}

// Reads and sends the rows; the failure to put on the error queue, or none.
Error ReadAndSend(const platform::Context& ctx, csvSource& src, std::int64_t limit,
                  const ResParams& res) {
  platform::csv::Reader& reader = src.reader();
  // 2. The header only fixes the number of columns.
  auto header = reader.Read(ctx);
  // A file without even a header fails the load, whereas a header with no rows after it gives one
  // empty, complete chunk.
  if (!header || !*header) return platform::Wrap(ReadFailure(header), "plugin_use_case useCase read Read failed");
  const RowKeys keys = MakeRowKeys(reader.fields().size());

  auto readFailed = [](Error err) {
    return platform::Wrap(platform::Wrap(std::move(err), "module_use_case useCase readAndSend Read failed"),
                          "plugin_use_case useCase read readAndSend failed");
  };
  auto sendFailed = [](Error err) {
    return platform::Wrap(platform::Wrap(std::move(err), "module_use_case useCase readAndSend sendData failed"),
                          "plugin_use_case useCase read readAndSend failed");
  };
  auto send = [&](tools::types::DataType rows, bool complete) {
    return SendChunk(ctx, *res.DataChan,
                     pc::DataChunk{std::move(rows), src.Progress(), src.Total(), complete, ""});
  };

  // Each row is written as its JSON object straight from the reader's
  // fields: the text before each field's value (`{"0":`, `,"1":`, ...) is
  // worked out once here, in the keys' byte order.
  std::vector<std::string> prefixes(keys.order.size());
  // With 11 columns the third prefix is `,"10":`, since the third key in byte order belongs to
  // column 10.
  for (std::size_t at = 0; at < keys.order.size(); ++at) {
    prefixes[at] = at == 0 ? "{" : ",";
    platform::json::AppendQuoted(&prefixes[at], keys.keys[keys.order[at]]);
    prefixes[at].push_back(':');
  }

  // 3. The rows, limit at a time.
  const std::stop_token stop = ctx.StopToken();
  tools::types::DataType rows = tools::types::DataType::Empty();
  while (true) {
    // Returning no error here keeps a cancelled load from being reported as failed.
    if (stop.stop_requested()) return {};  // ended: nothing more is sent
    auto more = reader.Read(ctx);
    if (!more) return readFailed(more.error());
    if (!*more) {
      // The last chunk is sent even when it is empty, because it carries the complete flag. Four
      // rows with a limit of 2 give chunks of 2, 2 and 0 rows; five give 2, 2 and 1.
      if (Error err = send(std::move(rows), true)) return sendFailed(err);
      return {};
    }
    const auto fields = reader.fields();
    std::string& out = rows.AppendEncoded();
    // The opening brace normally comes from the first prefix; with no columns there is none, so it
    // is added here and the row becomes {}.
    if (prefixes.empty()) out.append("{");
    for (std::size_t at = 0; at < prefixes.size(); ++at) {
      // Prefixes are in key order but fields are in file order, so the value is looked up through
      // keys.order.
      platform::json::AppendQuotedAfter(&out, prefixes[at], fields[keys.order[at]]);
    }
    out.push_back('}');
    // Checked after the row is added, so a limit of zero or less gives one row per chunk.
    if (static_cast<std::int64_t>(rows.size()) >= limit) {
      // The full list moves into the chunk and rows continues with the list from NextList.
      if (Error err = send(std::exchange(rows, NextList(res)), false)) {
        return sendFailed(err);
      }
    }
  }
}

}  // namespace

Result<pc::GetColumnsResponse> getColumnsCSV(const platform::Context& ctx, FileParams params) {
  auto src = makeCSVReader(ctx, params.File, params.QueryFields);
  try {
    auto out = GetColumns(ctx, *src);
    src->Close();
    return out;
  } catch (const std::exception& e) {
    // Memory ran out on a hostile file, or a library threw: a failure of
    // this request, not of the service.
    src->Close();
    return platform::Fail(platform::Wrap(Error::New(e.what()), "plugin_service pluginService GetColumnsCSV failed"));
  }
}

// Exceptions are turned into an error here too, so they reach the receiver through the error queue
// instead of leaving the load.
void readCSV(const platform::Context& ctx, FileParams params, const ResParams& res) {
  auto src = makeCSVReader(ctx, params.File, params.QueryFields);
  Error err;
  try {
    err = ReadAndSend(ctx, *src, params.Limit, res);
  } catch (const std::exception& e) {
    err = platform::Wrap(Error::New(e.what()), "plugin_service pluginService ReadCSV failed");
  }
  // Closed before the error is sent, so the file is not held open while Send waits for a receiver.
  src->Close();
  if (err) (void)res.ErrorChan->Send(ctx, std::move(err));
}

}  // namespace plugin_service
