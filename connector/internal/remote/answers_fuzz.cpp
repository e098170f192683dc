// Fuzzes the binding of the records the connector reads from its other
// peers' JSON answers: the document server's folder listing (its files and
// folders) and the storage module's file description. The first input byte
// picks the record, the rest is the body.
//
// Checked: a record that binds encodes to a text that binds again to a
// record with the same encoding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/internal/r7/remote/r7-client/client.h"
#include "fuzz/json_records.h"
#include "tools/remote/storage-client/records.h"

namespace {

// Answers are small; longer inputs only slow the search.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 2) {
    case 0: fuzz::CheckReencodes<r7_client::ListDirResponse>(body); break;
    default: fuzz::CheckReencodes<tools::remote::storage_client::ResponseFileMeta>(body); break;
  }
  return 0;
}
