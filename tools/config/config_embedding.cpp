#include "tools/config/config_embedding.h"

#include <fmt/format.h>

#include <deque>

#include "platform/config/encode.h"
#include "platform/config/loader.h"
#include "platform/json/encode.h"
#include "tools/default_logger.h"

namespace tools::config {
namespace {

using platform::config::Kind;
using platform::config::Value;

// The extension of the path's last element without the point, "" for none.
std::string Extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot + 1));
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The plain text form of a value: texts as they are, numbers in decimal,
// booleans as true or false.
std::string PlainText(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "";
    case Kind::kBool: return v.as_bool() ? "true" : "false";
    case Kind::kInt: return std::to_string(v.as_int());
    case Kind::kUint: return std::to_string(v.as_uint());
    case Kind::kDouble: return fmt::format("{}", v.as_double());
    case Kind::kString: return v.as_string();
    default: {
      // Lists (records have none) in their JSON form.
      platform::Result<std::string> json = platform::json::Marshal(v);
      return json ? *json : "";
    }
  }
}

// Replaces the broker password, where the tree has one, by the mask.
void MaskSecrets(Value& tree) {
  Value* section = platform::config::FindFold(tree, "rabbit_mq");
  if (section == nullptr) return;
  if (Value* password = platform::config::FindFold(*section, "password")) {
    *password = Value(std::string(kMask));
  }
}

constexpr std::string_view kMarshalFailed = "error while decode config struct";

}  // namespace

void ConfigEmbedding::init(const std::string& path) {
  const defaultLogger log;
  platform::config::Loader loader;
  loader.SetConfigFile(path);
  loader.SetEnvPrefix(envPrefix_);
  loader.MergeConfigMap(value_.to_tree());
  loader.SetConfigType(Extension(path));
  if (platform::Error err = loader.MergeInConfig()) {
    log.Errorf("tools ConfigEmbedding Init MergeInConfig failed: {}", err.Text());
  }
  if (platform::Error err = value_.decode(loader.AllSettings())) {
    log.Fatalf("tools ConfigEmbedding Init Unmarshal failed: {}", err.Text());
  }
  log.Infof("Using config file: {}", path);
}

std::string ConfigEmbedding::Marshal(std::string_view format) const {
  if (!value_.to_tree) return std::string(kMarshalFailed);
  Value tree = value_.to_tree();
  MaskSecrets(tree);
  if (format == "env") return marshalEnv(tree);
  platform::Result<std::string> text =
      format == "yaml" ? platform::config::EncodeYAML(tree) : platform::config::EncodeJSON(tree, 4);
  if (!text) return std::string(kMarshalFailed);
  return std::move(*text);
}

std::string ConfigEmbedding::marshalEnv(const Value& tree) const {
  // A first-in-first-out walk: a section's entries go to the back of the
  // list under "section_key", so top-level keys come first, then each
  // section's keys.
  std::deque<keyValue> work;
  for (const auto& [name, value] : tree.as_object()) work.push_back({name, value});
  const std::string prefix = Upper(envPrefix_);
  std::string out;
  while (!work.empty()) {
    keyValue entry = std::move(work.front());
    work.pop_front();
    if (entry.value.kind() == Kind::kObject) {
      for (const auto& [name, value] : entry.value.as_object()) {
        work.push_back({entry.key + "_" + name, value});
      }
      continue;
    }
    out += fmt::format("{}_{}={}\n", prefix, Upper(entry.key), PlainText(entry.value));
  }
  return out;
}

}  // namespace tools::config
