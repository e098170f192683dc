/*
 * Builds log records by copying and sends logging calls down one path. Logv drops disabled levels
 * before any formatting, then log completes a private copy and gives it to the hooks before the
 * logger's output. Line lets those destinations share one rendered text.
 */
#include "platform/log/entry.h"

#include "platform/log/logger.h"

namespace platform::log {

Entry::Entry(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

Entry Entry::WithContext(Context ctx) const {
  Entry e = *this;
  e.context = std::move(ctx);
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  for (const auto& [key, value] : fields) e.data.insert_or_assign(key, value);
  return e;
}

Entry Entry::WithError(const platform::Error& err) const { return WithField("error", err); }

Entry Entry::WithTime(TimePoint time) const {
  Entry e = *this;
  e.time = time;
  return e;
}

void Entry::Logv(Level level, fmt::string_view format, fmt::format_args args) const {
  // A panic-level call dropped here returns normally instead of throwing.
  if (!logger_->IsLevelEnabled(level)) return;
  log(level, fmt::vformat(format, args));
}

void Entry::log(Level level, std::string message) const {
  Entry e = *this;
  if (!e.time) e.time = std::chrono::system_clock::now();
  e.level = level;
  e.message = std::move(message);
  // From here the first successful Line call fixes the text, so fields a later hook adds to data
  // do not show in it.
  e.memoize_ = true;
  logger_->fireHooks(e);
  logger_->write(e);
  if (level == Level::kPanic) throw PanicError(std::move(e));
}

void Entry::exitFatal() const {
  logger_->Exit(1);
  // An exit function that returns (tests) must not let a fatal call go on.
  std::abort();
}

Result<std::shared_ptr<const std::string>> Entry::Line() {
  if (line_) return line_;
  Result<std::string> text = logger_->GetFormatter()->Format(*this);
  // A failure is not kept, so the next call formats again.
  if (!text) return Fail(text.error());
  auto line = std::make_shared<const std::string>(std::move(*text));
  if (memoize_) line_ = line;
  return line;
}

Result<std::string> Entry::Bytes() {
  auto line = Line();
  if (!line) return Fail(line.error());
  return **line;
}

}  // namespace platform::log
