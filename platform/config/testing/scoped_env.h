#pragma once

// Test helper: sets and unsets process environment variables and restores
// every variable it touched when it goes out of scope. Not thread-safe; use
// it while no other thread reads the environment.

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace platform::config::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }

  void Unset(const std::string& name) {
    Remember(name);
    unsetenv(name.c_str());
  }

  // Unsets every variable whose name starts with prefix.
  void UnsetAllWithPrefix(const std::string& prefix) {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with(prefix)) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& name : names) Unset(name);
  }

 private:
  void Remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace platform::config::testing
