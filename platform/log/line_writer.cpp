/*
 * Cuts written text into lines and logs each one, holding an unfinished tail in pending_ until a
 * later write or Close completes it.
 */
#include "platform/log/line_writer.h"

namespace platform::log {

platform::Error LineWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return platform::Error::New("write on closed log writer");
  pending_.append(data);
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    logLine(std::string_view(pending_).substr(start, nl - start));
  }
  // Erased once, after the loop: "a\nb" logs "a" and leaves "b" for the next call.
  pending_.erase(0, start);
  return {};
}

void LineWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (!pending_.empty()) logLine(pending_);
  pending_.clear();
}

void LineWriter::logLine(std::string_view line) const {
  if (line.ends_with('\r')) line.remove_suffix(1);
  entry_.Logf(level_, "{}", line);
}

}  // namespace platform::log
