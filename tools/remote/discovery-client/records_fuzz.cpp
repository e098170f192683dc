// Fuzzes the binding of the discovery service's answers (a module, a page of
// modules, a registration answer) from JSON bodies. The first input byte
// picks the record, the rest is the body.
//
// Checked: a record that binds encodes to a text that binds again, and that
// second record encodes to the same text (what the client reads, it reads
// the same way twice).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/json_records.h"
#include "tools/remote/discovery-client/records.h"

namespace {

namespace dc = tools::remote::discovery_client;

// Answers of discovery are small; longer inputs only slow the search.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: fuzz::CheckReencodes<dc::ResponseDiscovery>(body); break;
    case 1: fuzz::CheckReencodes<dc::ResponseDiscoveryList>(body); break;
    case 2: fuzz::CheckReencodes<dc::Response>(body); break;
    default: fuzz::CheckReencodes<dc::Request>(body); break;
  }
  return 0;
}
