#include "platform/errors/crash.h"

#include <unistd.h>

#include <cstdlib>

namespace platform {

void Crash(std::string_view message) noexcept {
  // write(2), not stdio: the message must get out even when the stdio
  // buffers are in a bad state; a short write gets what it got.
  std::string line(message);
  line += '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace platform
