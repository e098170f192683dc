#include "platform/config/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/config/formats.h"
#include "platform/strings/ascii.h"

namespace platform::config {
namespace {

// The largest configuration file read; a real one is a few kilobytes.
constexpr std::size_t kMaxConfigBytes = 4u << 20;

// The operating system's message for errno, starting with a small letter, as
// the platform's other services print it ("no such file or directory").
std::string OsMessage(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = strings::LowerASCII(text[0]);
  return text;
}

// Reads a configuration file: a regular file of at most kMaxConfigBytes.
// Anything else (a FIFO that would block, a device that never ends, a
// directory) is refused before a byte is read.
Result<std::string> ReadWholeFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, OsMessage(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("stat {}: {}", path, OsMessage(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const std::string why = S_ISDIR(st.st_mode) ? OsMessage(EISDIR) : "not a regular file";
    return Fail(Errorf("read {}: {}", path, why));
  }
  if (st.st_size > static_cast<off_t>(kMaxConfigBytes)) {
    ::close(fd);
    return Fail(Errorf("read {}: larger than {} bytes", path, kMaxConfigBytes));
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", path, OsMessage(err)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > kMaxConfigBytes) {  // the file grew while we read it
      ::close(fd);
      return Fail(Errorf("read {}: larger than {} bytes", path, kMaxConfigBytes));
    }
  }
  ::close(fd);
  return content;
}

void CollectLeaves(const Value& tree, std::vector<std::string>& prefix,
                   std::vector<std::vector<std::string>>& out) {
  for (const auto& [name, value] : tree.as_object()) {
    prefix.push_back(name);
    if (value.kind() == Kind::kObject) {
      CollectLeaves(value, prefix, out);
    } else {
      out.push_back(prefix);
    }
    prefix.pop_back();
  }
}

std::string JoinKey(const std::vector<std::string>& path) {
  std::string key;
  for (const std::string& name : path) {
    if (!key.empty()) key += '.';
    key += name;
  }
  return key;
}

}  // namespace

Loader::Loader(EnvLookup lookup) : lookup_(std::move(lookup)) {}

void Loader::SetConfigFile(std::string path) { path_ = std::move(path); }
void Loader::SetConfigType(std::string type) { type_ = std::move(type); }
void Loader::SetEnvPrefix(std::string prefix) { prefix_ = std::move(prefix); }

void Loader::MergeConfigMap(const Value& tree) {
  DeepMerge(values_, tree);
  std::vector<std::string> prefix;
  CollectLeaves(tree, prefix, known_keys_);
}

Error Loader::MergeInConfig() {
  if (path_.empty()) return Error::New("no configuration file was set");
  if (!IsSupportedFormat(type_)) return UnsupportedConfigType(type_);
  Result<std::string> content = ReadWholeFile(path_);
  if (!content) return content.error();
  Result<Value> tree = ParseConfig(type_, *content);
  if (!tree) return tree.error();
  DeepMerge(values_, *tree);
  return {};
}

Value Loader::AllSettings() const {
  Value effective = values_;
  for (const auto& path : known_keys_) {
    if (std::optional<std::string> value = lookup_(EnvName(prefix_, JoinKey(path)))) {
      SetPath(effective, path, Value(std::move(*value)));
    }
  }
  return effective;
}

}  // namespace platform::config
