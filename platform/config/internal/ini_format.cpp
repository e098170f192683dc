#include <ini.h>

#include <string>

#include "platform/config/internal/parsers.h"

namespace platform::config::internal {
namespace {

// Strips one pair of double quotes around a whole value.
std::string Unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* tree = static_cast<Value*>(user);
  // Keys before the first section header are top-level keys; dots in section
  // and key names nest, as in the other text formats.
  std::vector<std::string> path;
  if (section[0] != '\0') path = SplitKey(section);
  for (std::string& n : SplitKey(name)) path.push_back(std::move(n));
  SetPath(*tree, path, Value(Unquote(value == nullptr ? "" : value)));
  return 1;
}

}  // namespace

Result<Value> ParseINI(std::string_view content) {
  Value tree{Object{}};
  const std::string text(content);
  const int rc = ini_parse_string(text.c_str(), OnEntry, &tree);
  if (rc > 0) return Fail(Errorf("ini: line {}: expected a [section], a key = value or a comment", rc));
  if (rc < 0) return Fail(Error::New("ini: out of memory"));
  return tree;
}

}  // namespace platform::config::internal
