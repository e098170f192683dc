// Fuzzes the decoding of an export request's body: a stream of JSON values,
// the column list first, then one array of values per row, decoded as the
// export handler and its row reader decode them.
//
// The first input byte picks how many bytes each read of the body gives
// (the body arrives in pieces); the rest is the body. Checked: the columns,
// the rows and the error that ends the stream are the same as when the
// whole body is read at once (errors compared by kind only: end of the
// body, body cut short, or malformed).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "connector/api/http/export-api/handler.h"
#include "connector/internal/plugin-use-case/export_records.h"
#include "platform/io/reader.h"
#include "platform/json/bind.h"
#include "platform/json/encode.h"
#include "platform/json/stream_reader.h"

namespace {

namespace json = platform::json;

// Bodies of the search are small; longer inputs only slow it.
constexpr std::size_t kMaxInput = 64 * 1024;
// Rows decoded at most: a body of many tiny rows would only slow the search.
constexpr int kMaxRows = 4096;

// How the body ended in error: which of two malformed parts Boost's parser
// reports first may depend on where a read split the body.
std::string Ending(const platform::Error& err) {
  if (platform::Is(err, platform::io::ErrEOF)) return "eof";
  return platform::Is(err, platform::io::ErrUnexpectedEOF) ? "cut short" : "malformed";
}

template <class T>
void Append(std::string* out, const T& record) {
  auto encoded = json::Marshal(record);
  *out += encoded ? *encoded : "unencodable: " + encoded.error().Text();
  *out += '\n';
}

std::string Decode(std::string_view body, std::size_t max_read) {
  platform::io::StringReader source(body, max_read);
  json::StreamReader decoder(source);
  const platform::Context ctx = platform::Background();
  std::string out;
  std::vector<export_api::ColumnsInfo> columns;
  if (platform::Error err = json::Decode(ctx, decoder, &columns)) return "columns: " + Ending(err);
  for (const auto& column : columns) out += column.Names + "\t" + column.Types + "\n";
  for (int i = 0; i < kMaxRows; ++i) {
    plugin_use_case::Row row;
    if (platform::Error err = json::Decode(ctx, decoder, &row)) return out + "end: " + Ending(err);
    Append(&out, row);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t max_read = 1 + data[0] % 32;
  const std::string pieces = Decode(body, max_read);
  const std::string whole = Decode(body, SIZE_MAX);
  if (pieces != whole) {
    std::fprintf(stderr, "at once:\n%s\nin reads of %zu bytes:\n%s\n", whole.c_str(), max_read, pieces.c_str());
    std::abort();
  }
  return 0;
}
