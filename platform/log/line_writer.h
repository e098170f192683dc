#pragma once

// LineWriter: a Writer that logs every line written to it as one record of
// a given level, for code that only knows how to write text (a library's
// error stream, a child process's output). A line ends at "\n" (a "\r"
// before it is dropped); Close logs a last unterminated line. Safe for
// concurrent use; lines of concurrent writers may interleave only whole.

#include <mutex>
#include <string>

#include "platform/log/entry.h"
#include "platform/log/writer.h"

namespace platform::log {

class LineWriter final : public Writer {
 public:
  LineWriter(Entry entry, Level level) : entry_(std::move(entry)), level_(level) {}
  ~LineWriter() override { Close(); }

  platform::Error Write(std::string_view data) override;
  // Logs what is left of an unterminated line. Later writes are refused.
  void Close();

 private:
  void logLine(std::string_view line) const;

  const Entry entry_;
  const Level level_;
  std::mutex mu_;
  std::string pending_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace platform::log
