/*
 * Turns every log call into finished text under a lock and hands tests copies of what was stored,
 * so a test can inspect records while other threads still log.
 */
#pragma once

// A logger for tests that keeps every record with its level.

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "tools/logger.h"

namespace tools::remote::discovery_client::testing {

class CaptureLogger final : public tools::Logger {
 public:
  struct Record {
    platform::log::Level level;
    std::string text;
  };

  void VLogWithCtx(const platform::Context&, platform::log::Level level, fmt::string_view format,
                   fmt::format_args args) const override {
    std::lock_guard lock(mu_);
    // Formatted here because args only refers to the caller's values, which may be gone after the
    // call.
    records_.push_back({level, fmt::vformat(format, args)});
  }

  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The texts of the records at level.
  std::vector<std::string> Texts(platform::log::Level level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.level == level) out.push_back(r.text);
    }
    return out;
  }

 private:
  // Mutable because logging is a const operation, yet has to lock and append.
  mutable std::mutex mu_;
  mutable std::vector<Record> records_;
};

}  // namespace tools::remote::discovery_client::testing
