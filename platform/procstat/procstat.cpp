/*
 * Reads process and machine figures from /proc text files and turns them into seconds, bytes and
 * percentages. Each reader builds a path from the options, loads the whole file, splits it into
 * fields and parses the ones it needs, returning an error for a missing file or malformed number.
 * The sampler builds on these readers: a CPU percentage needs two readings, so it keeps the
 * previous total and its time under a lock, while memory is computed afresh on each call. Split
 * fields are views into the loaded text, which must therefore outlive them.
 */
#include "platform/procstat/procstat.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <system_error>
#include <string_view>
#include <vector>

namespace platform::procstat {
namespace {

// Takes the error number as an argument so that a caller can save errno before a cleanup call
// changes it.
Error SystemError(const char* op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::system_category().message(err));
}

// Reads a whole file; /proc files report no size, so read until the end.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved before close, which may itself set errno and hide the cause of the failed read.
      const int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Accepts only text that is a decimal number from end to end: from_chars stops at the first other
// character, so "12x" leaves end short of the text's end and fails. A sign, an empty field and a
// value beyond 64 bits fail too.
Result<std::uint64_t> ParseUint(std::string_view text, const std::string& what) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(Errorf("{}: malformed number \"{}\"", what, text));
  }
  return v;
}

// Splits on runs of blanks, tabs and newlines, so repeated or trailing separators give no empty
// fields. The results point into text and are valid only as long as its storage is.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string PidPath(const Options& options, int pid, const char* file) {
  return options.proc_root + "/" + std::to_string(pid) + "/" + file;
}

long TicksPerSecond(const Options& options) {
  return options.ticks_per_second > 0 ? options.ticks_per_second : sysconf(_SC_CLK_TCK);
}

long PageSize(const Options& options) {
  return options.page_size > 0 ? options.page_size : sysconf(_SC_PAGESIZE);
}

// The fields of <pid>/stat after the command name, which may itself hold
// blanks and parentheses; the first one is field 3 (the state).
Result<std::vector<std::string_view>> StatFields(const std::string& text, const std::string& path) {
  // Searching from the right finds the parenthesis that closes the command name even when the name
  // has its own: in "77 (my (odd) proc) S 0" the fields start at "S".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return Fail(Errorf("{}: malformed", path));
  return Fields(std::string_view(text).substr(close + 1));
}

// Field n (counted from 1, as in proc(5)) of a stat record.
Result<std::uint64_t> StatField(const std::vector<std::string_view>& fields, std::size_t n,
                                const std::string& path) {
  // The vector starts at field 3, so field n sits at index n - 3 and needs at least n - 2 entries;
  // field 14 is index 11 of at least 12. n must be 3 or more, or the unsigned subtraction wraps.
  if (fields.size() < n - 2) return Fail(Errorf("{}: has no field {}", path, n));
  return ParseUint(fields[n - 3], path);
}

}  // namespace

Result<CpuTimes> ReadCpuTimes(const Options& options, int pid) {
  const std::string path = PidPath(options, pid, "stat");
  TRY_ASSIGN(const std::string text, ReadFile(path), "procstat ReadCpuTimes ReadFile failed");
  TRY_ASSIGN(const auto fields, StatFields(text, path), "procstat ReadCpuTimes parse failed");
  TRY_ASSIGN(const std::uint64_t utime, StatField(fields, 14, path),
             "procstat ReadCpuTimes utime failed");
  TRY_ASSIGN(const std::uint64_t stime, StatField(fields, 15, path),
             "procstat ReadCpuTimes stime failed");
  // The block I/O delay (field 42) is missing on old kernels; count it as 0.
  std::uint64_t blkio = 0;
  // Forty entries cover fields 3 to 42, so the lookup below is made only when field 42 is there. A
  // value that is present but malformed is still an error.
  if (fields.size() >= 40) {
    TRY_ASSIGN(blkio, StatField(fields, 42, path), "procstat ReadCpuTimes blkio failed");
  }
  // The kernel counts in clock ticks; dividing as double keeps fractions, so 250 ticks at 100 per
  // second are 2.5 s.
  const double tick = static_cast<double>(TicksPerSecond(options));
  return CpuTimes{static_cast<double>(utime) / tick, static_cast<double>(stime) / tick,
                  static_cast<double>(blkio) / tick};
}

Result<std::uint64_t> ReadResidentBytes(const Options& options, int pid) {
  const std::string path = PidPath(options, pid, "statm");
  TRY_ASSIGN(const std::string text, ReadFile(path), "procstat ReadResidentBytes ReadFile failed");
  const auto fields = Fields(text);
  if (fields.size() < 2) return Fail(Errorf("procstat ReadResidentBytes: {} is malformed", path));
  // The second field of statm is the resident size in pages, not bytes: 3000 pages of 4096 bytes
  // are 12288000 bytes.
  TRY_ASSIGN(const std::uint64_t pages, ParseUint(fields[1], path),
             "procstat ReadResidentBytes parse failed");
  return pages * static_cast<std::uint64_t>(PageSize(options));
}

Result<std::uint64_t> ReadTotalMemory(const Options& options) {
  const std::string path = options.proc_root + "/meminfo";
  TRY_ASSIGN(const std::string text, ReadFile(path), "procstat ReadTotalMemory ReadFile failed");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    // Skips the 9 characters of "MemTotal:". A line with nothing after them leaves the loop and
    // ends in the same error as a missing line.
    const auto fields = Fields(std::string_view(line).substr(9));
    if (fields.empty()) break;
    TRY_ASSIGN(const std::uint64_t kib, ParseUint(fields[0], path),
               "procstat ReadTotalMemory parse failed");
    // The "kB" of meminfo means units of 1024 bytes.
    return kib * 1024;
  }
  return Fail(Errorf("procstat ReadTotalMemory: no MemTotal in {}", path));
}

int NumCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the affinity mask of the calling thread, so CPUs it is barred from are not
  // counted. If the call fails, the number of online CPUs is used, and at least 1 is returned.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

ProcessSampler::ProcessSampler(int pid, Options options) : pid_(pid), options_(std::move(options)) {}

Result<double> ProcessSampler::Percent() {
  std::lock_guard lock(mu_);
  // A failure returns here, before last_ is touched, so the next successful call measures from the
  // last good sample.
  TRY_ASSIGN(const CpuTimes times, ReadCpuTimes(options_, pid_),
             "procstat ProcessSampler Percent ReadCpuTimes failed");
  const auto now = options_.now ? options_.now() : std::chrono::steady_clock::now();
  const double total = times.Total();
  // With no earlier sample there is no interval to measure; this call only sets the starting
  // point.
  if (!last_) {
    last_.emplace(total, now);
    return 0.0;
  }
  const double elapsed = std::chrono::duration<double>(now - last_->second).count();
  const double n = options_.num_cpu > 0 ? options_.num_cpu : NumCpu();
  const double delta = elapsed * n;
  // n divides and then multiplies, so it cancels and the result is percent of one CPU. With totals
  // of 3.0 s and 4.5 s, 2 s apart on 4 CPUs: 1.5 / 8 * 100 * 4 = 75. The zero check avoids a
  // division by zero when the clock has not moved.
  const double percent = delta == 0 ? 0 : (total - last_->first) / delta * 100 * n;
  last_.emplace(total, now);
  return percent;
}

// Takes no lock because it reads only the constant pid and options, never the CPU sample.
Result<float> ProcessSampler::MemoryPercent() const {
  TRY_ASSIGN(const std::uint64_t total, ReadTotalMemory(options_),
             "procstat ProcessSampler MemoryPercent ReadTotalMemory failed");
  TRY_ASSIGN(const std::uint64_t resident, ReadResidentBytes(options_, pid_),
             "procstat ProcessSampler MemoryPercent ReadResidentBytes failed");
  if (total == 0) return Fail(Error::New("procstat ProcessSampler MemoryPercent: total memory is 0"));
  return 100 * static_cast<float>(resident) / static_cast<float>(total);
}

NewProcessResult NewProcess(int pid, Options options) {
  // The sampler is made first so that each return below hands it back, with err telling what
  // failed.
  NewProcessResult result{std::make_unique<ProcessSampler>(pid, std::move(options)), {}};
  // Options were moved into the sampler above, so the path must come from its copy.
  const std::string path = PidPath(result.sampler->options_, pid, "stat");
  auto text = ReadFile(path);
  if (!text) {
    result.err = Wrap(text.error(), "procstat NewProcess process not found");
    return result;
  }
  auto fields = StatFields(*text, path);
  if (!fields) {
    result.err = Wrap(fields.error(), "procstat NewProcess parse failed");
    return result;
  }
  auto start = StatField(*fields, 22, path);
  if (!start) {
    result.err = Wrap(start.error(), "procstat NewProcess start time failed");
    return result;
  }
  result.sampler->start_ticks_ = *start;
  return result;
}

}  // namespace platform::procstat
