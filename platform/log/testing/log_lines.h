#pragma once

// A log hook for tests: collects every line a logger writes, at every level.
// Safe for concurrent use.

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/entry.h"
#include "platform/log/hook.h"
#include "platform/log/level.h"

namespace platform::log::testing {

class LogLines final : public Hook {
 public:
  std::vector<Level> Levels() const override { return {kAllLevels.begin(), kAllLevels.end()}; }
  Error Fire(Entry& entry) override {
    auto line = entry.Bytes();
    std::lock_guard lock(mu_);
    text_ += line ? *line : line.error().Text();
    return {};
  }
  // Every line so far.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace platform::log::testing
