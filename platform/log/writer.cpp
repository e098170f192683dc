/*
 * Writes bytes to a descriptor, carrying on after a short write or an interrupting signal, and
 * keeps one shared writer for each standard stream.
 */
#include "platform/log/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::log {

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes accepted before the failure stay written.
      return Errorf("write fd {}: {}", fd_, std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Writer& Stdout() {
  static FdWriter writer(STDOUT_FILENO);
  return writer;
}

Writer& Stderr() {
  static FdWriter writer(STDERR_FILENO);
  return writer;
}

}  // namespace platform::log
