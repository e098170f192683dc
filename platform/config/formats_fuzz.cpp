// Fuzzes the parsers of the configuration file formats. The first input byte
// picks the format, the rest is the file. Checked: a file that parses gives a
// map at the top level; one that does not fails with a "While parsing
// config: " error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/config/formats.h"

namespace {

constexpr std::array<std::string_view, 7> kFormats = {"json", "yaml", "toml", "ini",
                                                      "properties", "env", "hcl"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const std::string_view format = kFormats[data[0] % kFormats.size()];
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto tree = platform::config::ParseConfig(format, content);
  if (!tree) {
    if (!tree.error().Text().starts_with("While parsing config: ")) std::abort();
    return 0;
  }
  if (tree->kind() != platform::config::Kind::kObject) std::abort();
  return 0;
}
