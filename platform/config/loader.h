#pragma once

// Loader gathers a configuration from three sources, highest precedence
// first: environment variables, a configuration file, and a tree of
// defaults. The result is one tree (tree.h), which the caller decodes into
// its record (record.h).
//
//   Loader loader;
//   loader.SetConfigFile("/etc/app/config.json");
//   loader.SetConfigType("json");
//   loader.SetEnvPrefix("app");
//   loader.MergeConfigMap(ToTree(defaults));
//   if (Error err = loader.MergeInConfig()) { ... go on with the defaults ... }
//   Error err = Decode(loader.AllSettings(), record);
//
// Environment variables are looked up for the keys of the merged default
// trees only: the variable of a key is EnvName(prefix, key) (env.h); a
// variable that is set counts even when it is empty. Not thread-safe; meant
// for start-up.

#include <string>
#include <vector>

#include "platform/config/env.h"
#include "platform/config/tree.h"
#include "platform/errors/error.h"

namespace platform::config {

class Loader {
 public:
  explicit Loader(EnvLookup lookup = ProcessEnv);

  // The file that MergeInConfig reads.
  void SetConfigFile(std::string path);
  // The format of that file: a name of formats.h, usually its extension.
  void SetConfigType(std::string type);
  // The prefix of the environment variables; none when empty.
  void SetEnvPrefix(std::string prefix);

  // Deep-merges tree (a map) into the values, and makes its keys known for
  // the environment lookup.
  void MergeConfigMap(const Value& tree);

  // Reads the configuration file and deep-merges it into the values. Fails,
  // leaving the values as they were, with "Unsupported Config Type %q" for an
  // unknown format, with the operating system's message for a file that
  // cannot be read ("open <path>: no such file or directory"), or with an
  // error beginning "While parsing config: " for content that is not valid.
  [[nodiscard]] Error MergeInConfig();

  // The effective values: the merged tree with every known key whose
  // variable is set replaced by the variable's text.
  Value AllSettings() const;

 private:
  const EnvLookup lookup_;
  std::string path_;
  std::string type_;
  std::string prefix_;
  Value values_{Object{}};
  std::vector<std::vector<std::string>> known_keys_;  // paths of the default leaves
};

}  // namespace platform::config
