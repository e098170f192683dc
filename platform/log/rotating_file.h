#pragma once

// RotatingFile: a log file that is moved aside when it would grow past a
// maximum size, with old files tidied in the background.
//
// On disk:
// - The file is opened for appending when it exists, else created (mode
//   0600), its missing directories with mode 0755. Nothing happens before the
//   first write.
// - Before each write: when the file's size plus the write would pass the
//   maximum, the file is renamed to <name without extension>-<time><ext>
//   (time as 2006-01-02T15-04-05.000, in UTC unless local_time) and a new
//   file is created with the old file's mode (appended to, should another
//   writer of the same path have created it meanwhile). A single write longer
//   than the maximum is refused.
// - After each rotation, and when the file is first opened, a background task
//   removes all but the max_backups newest rotated files (a file and its
//   compressed form count once), then those whose name's time is more than
//   max_age_days old, then compresses the rest with gzip (".gz" appended).
//
// Safe for concurrent use: writes are serialised under the file's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/context/context.h"
#include "platform/log/writer.h"

namespace platform::log {

struct RotatingFileOptions {
  // The path of the file written to. Required.
  std::string filename;
  // The size in bytes that a file may reach before it is rotated.
  std::int64_t max_size = 100 * 1024 * 1024;
  // How many rotated files to keep; 0 keeps all.
  int max_backups = 0;
  // How many days to keep rotated files; 0 keeps them regardless of age.
  int max_age_days = 0;
  // Rotated names in local time rather than UTC.
  bool local_time = false;
  // Compress rotated files with gzip.
  bool compress = false;
  // The clock for rotated names and ages; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RotatingFile final : public Writer {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  // Closes the file and stops the tidying task (after the tidying under way).
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes data at the end of the file, rotating first when needed. Fails
  // with "write length N exceeds maximum file size M" for data longer than
  // the maximum, or when the directory cannot be created or the file cannot
  // be opened, moved aside or written; the next write tries again.
  platform::Error Write(std::string_view data) override;
  // Moves the current file aside now and starts a new one.
  platform::Error Rotate();
  // Closes the file; the next write opens it again.
  platform::Error Close();

  // Waits until all tidying requested so far has finished, or ctx is done;
  // true when finished.
  bool WaitTidied(const Context& ctx);

 private:
  platform::Error openExistingOrNew(std::size_t write_len);
  platform::Error openNew();
  platform::Error rotate();
  platform::Error closeFile();
  std::string backupName() const;
  void requestTidy();
  void tidyLoop(std::stop_token stop);
  void tidyOnce();

  const RotatingFileOptions options_;

  std::mutex mu_;
  int fd_ = -1;            // guarded by mu_
  std::int64_t size_ = 0;  // guarded by mu_

  std::mutex tidy_mu_;
  std::condition_variable_any tidy_cv_;
  std::uint64_t tidy_requested_ = 0;  // guarded by tidy_mu_
  std::uint64_t tidy_done_ = 0;       // guarded by tidy_mu_
  std::jthread tidy_thread_;          // started by the first request; guarded by tidy_mu_
};

}  // namespace platform::log
