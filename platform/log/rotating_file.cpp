/*
 * Appends log data to one file and moves it aside under a timestamped name before a write would
 * take it past the size limit. Write opens the file on demand and rotates through closeFile and
 * openNew; these run under mu_, which guards fd_ and size_. Opening and rotating also ask a
 * background thread, started on the first request, to delete surplus backups and compress the
 * rest. The two sides share a pair of counters under tidy_mu_. The thread finds backups by parsing
 * file names, so backupName and ParseBackupTime must agree on the format.
 */
#include "platform/log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace platform::log {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view kCompressSuffix = ".gz";
constexpr std::string_view kBackupTimeFormat = "%Y-%m-%dT%H-%M-%S";

std::string ErrnoText() { return std::strerror(errno); }

// Parts of the path: the directory with its final slash ("" when none), the
// base name without its extension, and the extension with its dot ("" when
// none).
struct PathParts {
  std::string dir_prefix;
  std::string stem;
  std::string ext;
  // The directory to create and list.
  std::string Dir() const { return dir_prefix.empty() ? "." : dir_prefix; }
};

// "logs/app.log" gives "logs/", "app" and ".log"; only the last dot counts, so "a.b.log" has the
// stem "a.b". The directory is cut off first, so dots in its name play no part.
PathParts SplitPath(const std::string& path) {
  PathParts p;
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  p.dir_prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::size_t dot = base.rfind('.');
  p.stem = dot == std::string::npos ? base : base.substr(0, dot);
  p.ext = dot == std::string::npos ? "" : base.substr(dot);
  return p;
}

// mkdir -p with mode 0755 for each directory made.
platform::Error MakeDirs(std::string dir) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir {}: not a directory", dir);
  }
  std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (platform::Error err = MakeDirs(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Errorf("mkdir {}: {}", dir, ErrnoText());
  }
  return {};
}

// Turns the stamp in a backup's name back into a time, or gives nullopt when the text lacks the
// exact shape. This keeps unrelated files out of tidying: for "app.log", a file "app-server.log"
// has the prefix and extension, but its stamp "server" fails here. local must match the zone that
// backupName wrote in.
std::optional<TimePoint> ParseBackupTime(std::string_view s, bool local) {
  // 2006-01-02T15-04-05.000
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59) {
    return std::nullopt;
  }
  tm.tm_isdst = -1;
  std::time_t t = local ? std::mktime(&tm) : ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(num(20, 3));
}

// A rotated file found on disk.
struct Backup {
  std::string name;
  TimePoint time;
};

// Compresses src into dst with gzip, keeping src's mode and owner, then
// removes src. On failure dst is removed and src kept.
platform::Error CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errorf("open {}: {}", src, ErrnoText());
  struct stat st;
  if (::fstat(in, &st) != 0) {
    platform::Error err = Errorf("stat {}: {}", src, ErrnoText());
    ::close(in);
    return err;
  }
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    platform::Error err = Errorf("open {}: {}", dst, ErrnoText());
    ::close(in);
    return err;
  }
  // Keeping the owner only works for a privileged process; the mode suffices.
  (void)::fchown(out, st.st_uid, st.st_gid);
  // On success gz owns out and gzclose closes it; out is closed by hand only when gzdopen fails.
  gzFile gz = ::gzdopen(out, "wb");
  platform::Error err;
  if (!gz) {
    ::close(out);
    err = Errorf("gzip {}: cannot start", dst);
  } else {
    char buf[64 * 1024];
    while (!err) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = Errorf("read {}: {}", src, ErrnoText());
      if (n <= 0) break;
      if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != n) err = Errorf("gzip write {}", dst);
    }
    // gzclose writes out the remaining data, so its result helps decide whether src may be
    // removed. It is called after an error too, or the descriptor would leak; the earlier error is
    // then the one reported.
    if (::gzclose(gz) != Z_OK && !err) err = Errorf("gzip close {}", dst);
  }
  ::close(in);
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0) return Errorf("remove {}: {}", src, ErrnoText());
  return {};
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_([&] {
        // The clock is called by writers under mu_ and by the tidy thread without it, so one
        // passed in must stand concurrent calls.
        if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
        return std::move(options);
      }()) {}

RotatingFile::~RotatingFile() {
  // Ignored: nobody is left to be told.
  (void)Close();
}

// The data of one call goes into one file: a call longer than max_size is refused, and one that
// would not fit causes a rotation first. With a limit of 100 and 90 bytes in the open file, 10
// more still fit and 11 rotate. After Close, a write opens the file again.
platform::Error RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  auto len = static_cast<std::int64_t>(data.size());
  if (len > options_.max_size) {
    return Errorf("write length {} exceeds maximum file size {}", len, options_.max_size);
  }
  if (fd_ < 0) {
    if (platform::Error err = openExistingOrNew(data.size())) return err;
  }
  if (size_ + len > options_.max_size) {
    if (platform::Error err = rotate()) return err;
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write {}: {}", options_.filename, ErrnoText());
    }
    size_ += n;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

platform::Error RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  return rotate();
}

platform::Error RotatingFile::Close() {
  std::lock_guard lock(mu_);
  return closeFile();
}

platform::Error RotatingFile::closeFile() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before close, so a failing close is not tried again on a descriptor number that may by
  // then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return Errorf("close {}: {}", options_.filename, ErrnoText());
  return {};
}

// If closing or opening fails, fd_ stays negative and the next write starts over at
// openExistingOrNew.
platform::Error RotatingFile::rotate() {
  if (platform::Error err = closeFile()) return err;
  if (platform::Error err = openNew()) return err;
  requestTidy();
  return {};
}

platform::Error RotatingFile::openExistingOrNew(std::size_t write_len) {
  // Asked for before anything is opened, so backups left by an earlier run are tidied even if no
  // rotation follows.
  requestTidy();
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return Errorf("error getting log file info: {}", ErrnoText());
  }
  if (st.st_size + static_cast<std::int64_t>(write_len) >= options_.max_size) return rotate();
  int fd = ::open(options_.filename.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  // A file that cannot be opened for appending is moved aside and replaced.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

platform::Error RotatingFile::openNew() {
  const PathParts parts = SplitPath(options_.filename);
  if (platform::Error err = MakeDirs(parts.Dir())) {
    return Wrap(err, "can't make directories for new logfile");
  }
  mode_t mode = 0600;
  std::optional<struct stat> old;
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    old = st;
    if (::rename(options_.filename.c_str(), backupName().c_str()) != 0) {
      return Errorf("can't rename log file: {}", ErrnoText());
    }
  }
  // Append rather than truncate: another writer of the same path (the
  // destination being replaced while the logger is re-initialised) may have
  // created the file meanwhile, and its lines must not be wiped.
  int fd = ::open(options_.filename.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("can't open new logfile: {}", ErrnoText());
  // Keeping the owner only works for a privileged process; the mode suffices.
  if (old) (void)::fchown(fd, old->st_uid, old->st_gid);
  struct stat now;
  fd_ = fd;
  // Because of the append above the file may already hold data, so the size is read back rather
  // than taken as 0.
  size_ = ::fstat(fd, &now) == 0 ? now.st_size : 0;
  return {};
}

std::string RotatingFile::backupName() const {
  const PathParts parts = SplitPath(options_.filename);
  TimePoint now = options_.clock();
  // floor leaves a remainder of 0 to 999 ms, which is padded to the three digits the parser
  // requires: 7 becomes ".007".
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::tm tm{};
  if (options_.local_time) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, kBackupTimeFormat.data(), &tm);
  return fmt::format("{}{}-{}.{:03}{}", parts.dir_prefix, parts.stem, std::string_view(stamp, n),
                     millis, parts.ext);
}

// Called with mu_ held, so the lock order is mu_ before tidy_mu_; the tidy thread must not take
// mu_ while holding tidy_mu_.
void RotatingFile::requestTidy() {
  if (options_.max_backups == 0 && options_.max_age_days == 0 && !options_.compress) return;
  std::lock_guard lock(tidy_mu_);
  ++tidy_requested_;
  if (!tidy_thread_.joinable()) {
    tidy_thread_ = std::jthread([this](std::stop_token stop) { tidyLoop(stop); });
  }
  tidy_cv_.notify_all();
}

// Waits for the requests made up to now, not for later ones. Returns false if ctx is stopped
// before they are served.
bool RotatingFile::WaitTidied(const Context& ctx) {
  std::unique_lock lock(tidy_mu_);
  std::uint64_t target = tidy_requested_;
  return tidy_cv_.wait(lock, ctx.StopToken(), [&] { return tidy_done_ >= target; });
}

// If requests 3 and 4 arrive while 2 is being served, tidy_done_ becomes 2 and one more round
// serves both. A stop does not discard open requests: wait still returns true while one is
// outstanding, so the loop ends only after serving it.
void RotatingFile::tidyLoop(std::stop_token stop) {
  std::unique_lock lock(tidy_mu_);
  while (tidy_cv_.wait(lock, stop, [&] { return tidy_requested_ > tidy_done_; })) {
    // Requests made while tidying are served by the next round.
    std::uint64_t serving = tidy_requested_;
    // Released so that writers can file requests, and thus keep writing, during slow directory
    // work and compression.
    lock.unlock();
    tidyOnce();
    lock.lock();
    tidy_done_ = serving;
    tidy_cv_.notify_all();
  }
}

void RotatingFile::tidyOnce() {
  const PathParts parts = SplitPath(options_.filename);
  const std::string prefix = parts.stem + "-";

  // 1. The rotated files, newest first.
  std::vector<Backup> backups;
  DIR* dir = ::opendir(parts.Dir().c_str());
  if (!dir) return;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (e->d_type == DT_DIR || !name.starts_with(prefix)) continue;
    // With an empty extension the first pass also matches names ending in ".gz", but their stamp
    // is then three characters too long and the second pass takes them.
    for (const std::string& ext : {parts.ext, parts.ext + std::string(kCompressSuffix)}) {
      if (!name.ends_with(ext) || name.size() < prefix.size() + ext.size()) continue;
      std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
      if (auto time = ParseBackupTime(stamp, options_.local_time)) {
        backups.push_back({std::string(name), *time});
        break;
      }
    }
  }
  ::closedir(dir);
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> remove;
  // 2. Keep the newest max_backups; a file and its compressed form count once.
  if (options_.max_backups > 0) {
    std::vector<std::string> kept_names;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      std::string base = b.name;
      if (base.ends_with(kCompressSuffix)) base.resize(base.size() - kCompressSuffix.size());
      // With max_backups 2 and, newest first, c.log, c.log.gz, b.log and a.log, the count of
      // distinct names runs 1, 1, 2, 3, so only a.log is removed. This relies on the sort above.
      if (std::find(kept_names.begin(), kept_names.end(), base) == kept_names.end()) {
        kept_names.push_back(base);
      }
      if (static_cast<int>(kept_names.size()) > options_.max_backups) {
        remove.push_back(std::move(b));
      } else {
        remaining.push_back(std::move(b));
      }
    }
    backups = std::move(remaining);
  }
  // 3. Drop those older than max_age_days.
  if (options_.max_age_days > 0) {
    // For max_age_days 7 the cutoff is 168 hours ago; a backup exactly that old stays.
    TimePoint cutoff = options_.clock() - std::chrono::hours(24) * options_.max_age_days;
    std::vector<Backup> remaining;
    for (auto& b : backups) (b.time < cutoff ? remove : remaining).push_back(std::move(b));
    backups = std::move(remaining);
  }
  // 4. Remove, then compress what is left uncompressed. Failures are left
  // for the next round: the files stay where they are.
  for (const auto& b : remove) ::unlink((parts.dir_prefix + b.name).c_str());
  if (!options_.compress) return;
  for (const auto& b : backups) {
    if (b.name.ends_with(kCompressSuffix)) continue;
    std::string path = parts.dir_prefix + b.name;
    (void)CompressFile(path, path + std::string(kCompressSuffix));
  }
}

}  // namespace platform::log
