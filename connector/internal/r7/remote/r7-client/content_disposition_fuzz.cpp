// Fuzzes the parsing of the Content-Disposition value the document server
// sends with a downloaded file. Checked: a value that parses gives a
// non-empty lower-case type and lower-case parameter names (a bare "*=v"
// gives the empty name, as an extended form of no name); one that does not
// fails with a "mime: " error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connector/internal/r7/remote/r7-client/content_disposition.h"

namespace {

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  auto got = r7_client::ParseMediaType(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!got) {
    if (!got.error().Text().starts_with("mime: ")) std::abort();
    return 0;
  }
  if (got->type.empty() || HasUpper(got->type)) std::abort();
  for (const auto& [name, value] : got->params) {
    if (HasUpper(name)) std::abort();
  }
  return 0;
}
