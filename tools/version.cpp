/*
 * Keeps the version in a function-local static, created on first use, which SetVersion and Version
 * both reach through Storage().
 */
#include "tools/version.h"

namespace tools {
namespace {

std::string& Storage() {
  static std::string version;
  return version;
}

}  // namespace

void SetVersion(std::string version) { Storage() = std::move(version); }

const std::string& Version() {
  static const std::string kFallback = "1.0.0";
  return Storage().empty() ? kFallback : Storage();
}

}  // namespace tools
