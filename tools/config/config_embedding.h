#pragma once

// ConfigEmbedding loads a configuration record from defaults, a file and
// environment variables, and renders it back as text. A service's record
// derives from it and calls Init once at start:
//
//   struct Config : tools::config::ConfigEmbedding { ... ConfigFields() ... };
//   cfg.Init("/etc/app/config.json", &cfg, "app");
//   std::string text = cfg.Marshal("yaml");
//
// Init and Marshal run on the main task during start-up; Marshal only reads
// and may be called later while the record is not being written.

#include <functional>
#include <string>
#include <string_view>

#include "platform/config/record.h"
#include "platform/config/tree.h"
#include "platform/errors/error.h"

namespace tools::config {

// What Marshal writes in place of a secret.
inline constexpr std::string_view kMask = "******";

// An entry of the env form's work list: a joined key and its value.
struct keyValue {
  std::string key;
  platform::config::Value value;
};

class ConfigEmbedding {
 public:
  ConfigEmbedding() = default;
  // The embedding refers to the record it loaded; a copy would refer to the
  // wrong one.
  ConfigEmbedding(const ConfigEmbedding&) = delete;
  ConfigEmbedding& operator=(const ConfigEmbedding&) = delete;

  // Loads *value, which holds its defaults, in place:
  //  1. the file at path (format from its extension) is merged over the
  //     defaults; when that fails, "tools ConfigEmbedding Init MergeInConfig
  //     failed: <error>" is logged at error level and the defaults stay;
  //  2. for every key the variable named by the prefix and the key (see
  //     platform/config/env.h) overrides, when set, even to the empty text;
  //  3. the result is decoded into *value; when a value does not convert,
  //     "tools ConfigEmbedding Init Unmarshal failed: <error>" is logged at
  //     fatal level and the process exits with status 1;
  //  4. "Using config file: <path>" is logged at info level.
  // Messages go to the default logger (tools/default_logger.h). *value must
  // outlive this embedding's use.
  template <platform::config::ConfigRecord T>
  void Init(const std::string& path, T* value, std::string envPrefix) {
    value_.to_tree = [value] { return platform::config::ToTree(*value); };
    value_.decode = [value](const platform::config::Value& tree) {
      return platform::config::Decode(tree, *value);
    };
    envPrefix_ = std::move(envPrefix);
    init(path);
  }

  // The record's current values: format "env" gives one line
  // PREFIX_SECTION_KEY=value per key, each naming exactly the variable that
  // sets that key; "yaml" gives YAML in block form with sorted keys; any
  // other format JSON with sorted keys and four-space indentation, without a
  // final line feed. The broker password is replaced by kMask in every form.
  // Before Init, or when rendering fails: "error while decode config struct".
  std::string Marshal(std::string_view format) const;

 private:
  // Type-erased access to the record given to Init.
  struct RecordRef {
    std::function<platform::config::Value()> to_tree;
    std::function<platform::Error(const platform::config::Value&)> decode;
  };

  void init(const std::string& path);
  std::string marshalEnv(const platform::config::Value& tree) const;

  RecordRef value_;
  std::string envPrefix_;
};

}  // namespace tools::config
