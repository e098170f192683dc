// Fuzzes the binding of the plugin protocol's request records from JSON
// bodies. The first input byte picks the record, the rest is the body.
//
// Checked: binding as a request body is bound (the parser builds only the
// members the record reads and skips the rest) gives exactly what binding
// the whole parsed value gives: the same error text or none, and a record
// that encodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io/reader.h"
#include "platform/json/bind.h"
#include "platform/json/encode.h"
#include "platform/json/stream_reader.h"
#include "tools/remote/plugin-client/aggregate.h"
#include "tools/remote/plugin-client/connect.h"
#include "tools/remote/plugin-client/dataset_list.h"
#include "tools/remote/plugin-client/dataset_table.h"
#include "tools/remote/plugin-client/dsn.h"
#include "tools/remote/plugin-client/get_columns.h"
#include "tools/remote/plugin-client/get_rows.h"
#include "tools/remote/plugin-client/load_data.h"
#include "tools/remote/plugin-client/table_list.h"

namespace {

namespace io = platform::io;
namespace json = platform::json;
namespace pc = tools::plugin_client;

// Request bodies are small; longer inputs only slow the search.
constexpr std::size_t kMaxInput = 64 * 1024;

std::string Outcome(const platform::Error& err, auto& record) {
  std::string out = err ? "error: " + err.Text() : "ok";
  auto encoded = json::Marshal(record);
  out += encoded ? "\n" + *encoded : "\nunencodable: " + encoded.error().Text();
  return out;
}

template <class T>
void Check(std::string_view body) {
  // 1. As a request body: the parser skips what T does not bind.
  T shaped;
  const platform::Error shaped_err = json::BindBody(body, &shaped);

  // 2. The whole value parsed, then bound.
  T whole;
  platform::Error whole_err;
  io::StringReader source(body);
  json::StreamReader reader(source);
  auto next = reader.Next(platform::Background());
  if (!next) {
    whole_err = next.error();
  } else if (!*next) {
    whole_err = io::ErrEOF;
  } else {
    whole_err = json::Bind(std::move(**next), &whole);
  }

  if (Outcome(shaped_err, shaped) != Outcome(whole_err, whole)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0: Check<pc::ConnectRequest>(body); break;
    case 1: Check<pc::GetColumnsRequest>(body); break;
    case 2: Check<pc::GetRowsRequest>(body); break;
    case 3: Check<pc::LoadDataRequest>(body); break;
    case 4: Check<pc::GetAggregateRequest>(body); break;
    case 5: Check<pc::CountAggregateRequest>(body); break;
    case 6: Check<pc::DatasetListRequest>(body); break;
    case 7: Check<pc::DatasetTableRequest>(body); break;
    case 8: Check<pc::GetDSNRequest>(body); break;
    default: Check<pc::TableListRequest>(body); break;
  }
  return 0;
}
