#pragma once

// Logger: the shared part of a family of records: threshold, formatter,
// output and hooks. Records (Entry) refer to their logger; configuring the
// logger affects every record logged afterwards. Safe for concurrent use: a
// record copies the hook set under the logger's lock and calls the hooks
// outside it, so hooks of different records may run at the same time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/log/entry.h"
#include "platform/log/formatter.h"
#include "platform/log/hook.h"
#include "platform/log/level.h"
#include "platform/log/writer.h"

namespace platform::log {

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  struct Options {
    // The threshold: records with a level number above it are dropped.
    Level level = Level::kInfo;
    // Must not be null.
    std::shared_ptr<const Formatter> formatter;
    // Where the logger writes each record itself; null discards.
    std::shared_ptr<Writer> out;
    // What Fatal* calls after logging; null: flush stdio and end the process.
    std::function<void(int)> exit;
  };

  static std::shared_ptr<Logger> New(Options options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(static_cast<std::uint32_t>(level)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  bool IsLevelEnabled(Level level) const {
    return static_cast<std::uint32_t>(level) <= level_.load();
  }

  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<const Formatter> GetFormatter() const;
  void SetOutput(std::shared_ptr<Writer> out);
  void SetExitFunc(std::function<void(int)> exit);

  // Adds hook after those already present, for each of its levels.
  void AddHook(std::shared_ptr<Hook> hook);
  // Replaces every hook by the given ones, added in list order.
  void ReplaceHooks(const std::vector<std::shared_ptr<Hook>>& hooks);

  // Runs the exit function with code.
  void Exit(int code) const;

  // A record of this logger with something set.
  Entry WithContext(Context ctx) { return Entry(shared_from_this()).WithContext(std::move(ctx)); }
  Entry WithFields(const Fields& fields) { return Entry(shared_from_this()).WithFields(fields); }
  Entry WithError(const platform::Error& err) { return Entry(shared_from_this()).WithError(err); }
  template <class T>
  Entry WithField(std::string key, const T& value) {
    return Entry(shared_from_this()).WithField(std::move(key), value);
  }

 private:
  friend class Entry;
  using HookTable = std::array<std::vector<std::shared_ptr<Hook>>, kAllLevels.size()>;

  explicit Logger(Options options);
  // Calls the hooks of entry's level in order until one fails; reports the
  // failure on standard error.
  void fireHooks(Entry& entry) const;
  // Formats entry and writes it to the output, if there is one.
  void write(Entry& entry) const;

  std::atomic<std::uint32_t> level_;

  mutable std::mutex mu_;
  std::shared_ptr<const Formatter> formatter_;  // guarded by mu_
  std::shared_ptr<Writer> out_;                 // guarded by mu_
  std::function<void(int)> exit_;               // guarded by mu_
  std::shared_ptr<const HookTable> hooks_;      // guarded by mu_; replaced, never changed

  mutable std::mutex out_mu_;  // serialises writes to out_
};

}  // namespace platform::log
