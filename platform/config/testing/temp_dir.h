#pragma once

// Test helper: a fresh directory under /tmp, removed with everything in it
// when the helper goes out of scope.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::config::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/config_test_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }

  // Writes a file named `name` in the directory and returns its path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::string file = path_ + "/" + std::string(name);
    std::ofstream(file) << content;
    return file;
  }

 private:
  std::string path_;
};

}  // namespace platform::config::testing
