#pragma once

// The delimited-text branch of the file service: the reading chain of a
// downloaded CSV or text file, and what get-columns and load-data do with it.
//
//   download ─▶ charset decoder ─▶ ReaderProgress (counts decoded bytes) ─▶ csv::Reader
//
// Everything here belongs to one call of one task; not thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "connector/internal/r7/plugin-service/service.h"
#include "platform/csv/reader.h"
#include "platform/encoding/decoder.h"

namespace plugin_service {

// Bytes asked of the decoded stream at a time by the CSV reader.
inline constexpr std::size_t kCSVBufferSize = 64 * 1024;

// A byte counter about a text stream. Read passes the end of the data (0)
// through and wraps any other failure as "plugin_service ReaderProgress Read
// Read failed"; Progress is the number of bytes read so far, Total the
// download's declared length (-1 when none was declared).
class ReaderProgress {
 public:
  ReaderProgress(platform::csv::ReadFunc reader, std::int64_t total)
      : reader_(std::move(reader)), total_(total) {}

  [[nodiscard]] platform::Result<std::size_t> Read(std::span<char> out);
  std::int64_t Progress() const { return bytesRead_; }
  std::int64_t Total() const { return total_; }

 private:
  platform::csv::ReadFunc reader_;
  std::int64_t bytesRead_ = 0;
  const std::int64_t total_;
};

// Text decoded to UTF-8 on the fly from an inner stream.
class DecodingReader {
 public:
  DecodingReader(platform::csv::ReadFunc inner, std::unique_ptr<platform::encoding::Decoder> decoder)
      : inner_(std::move(inner)), decoder_(std::move(decoder)), in_(kCSVBufferSize) {}

  // Fills out (at least Decoder::kMinOutput bytes) with decoded text; 0 at
  // the end. Fails with the inner stream's failure.
  [[nodiscard]] platform::Result<std::size_t> Read(std::span<char> out);

 private:
  platform::csv::ReadFunc inner_;
  std::unique_ptr<platform::encoding::Decoder> decoder_;
  std::vector<char> in_;
  std::size_t in_pos_ = 0, in_end_ = 0;
  bool inner_ended_ = false;
};

// The reading chain of one download. The download is closed exactly once:
// by Close, or when the chain is destroyed. The download must outlive it.
class csvSource {
 public:
  csvSource(const platform::Context& ctx, r7_client::GetFileResponse& file,
            std::string_view encoding, char delimiter);
  ~csvSource() { Close(); }
  csvSource(const csvSource&) = delete;
  csvSource& operator=(const csvSource&) = delete;

  platform::csv::Reader& reader() { return *reader_; }
  std::int64_t Progress() const { return progress_->Progress(); }
  std::int64_t Total() const { return progress_->Total(); }
  // Closes the download on the first call; a failure is logged as
  // "plugin_service _ makeCSVReader Close failed". Later calls do nothing.
  void Close();

 private:
  const platform::Context& ctx_;
  r7_client::GetFileResponse& file_;
  std::unique_ptr<DecodingReader> decoder_;  // null when the text is taken as it is
  std::unique_ptr<ReaderProgress> progress_;
  std::unique_ptr<platform::csv::Reader> reader_;
  bool closed_ = false;
};

// The chain for a download: "delimiter" (first byte; ";" when absent or
// empty) and "encoding" ("utf-8" when absent or empty; names without a
// decoder are read as UTF-8) from the query fields. Cannot fail; an invalid
// delimiter fails the first read.
std::unique_ptr<csvSource> makeCSVReader(const platform::Context& ctx,
                                         r7_client::GetFileResponse& file,
                                         const std::vector<tools::types::FieldValue>& query_fields);

// The columns of the file: header names (an empty one named by its 1-based
// position) and the type of each column's first non-empty value.
platform::Result<tools::plugin_client::GetColumnsResponse> getColumnsCSV(const platform::Context& ctx,
                                                                         FileParams params);

// Streams the rows of the file to res in chunks of params.Limit rows.
void readCSV(const platform::Context& ctx, FileParams params, const ResParams& res);

// The keys "0", "1", … of n columns, and the column order in which they
// sort by bytes ("10" before "2"): rows are filled in that order.
struct RowKeys {
  std::vector<std::string> keys;
  std::vector<std::size_t> order;
};
RowKeys MakeRowKeys(std::size_t n);

}  // namespace plugin_service
