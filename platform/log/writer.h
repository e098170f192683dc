#pragma once

// Writer: a destination of bytes (the log file, standard output).

#include <string_view>

#include "platform/errors/error.h"

namespace platform::log {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails.
  virtual Error Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own, with one write(2) per call
// unless the kernel takes less. Safe for concurrent use (the kernel orders
// the writes).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;

 private:
  const int fd_;
};

// Standard output and standard error.
Writer& Stdout();
Writer& Stderr();

}  // namespace platform::log
