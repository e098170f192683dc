#pragma once

// Test support: captures what the process writes to a file descriptor
// (standard output or standard error) while an object of this class lives.
// Not thread-safe; one capture of a descriptor at a time.
//
//   CaptureFd out(STDOUT_FILENO);
//   ... code that writes ...
//   EXPECT_EQ(out.Text(), "line\n");

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::testing {

class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char path[] = "/tmp/capture_fd_XXXXXX";
    int tmp = ::mkstemp(path);
    if (tmp < 0) std::abort();
    path_ = path;
    saved_ = ::dup(fd_);
    ::dup2(tmp, fd_);
    ::close(tmp);
  }
  ~CaptureFd() {
    Restore();
    ::unlink(path_.c_str());
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Puts the descriptor back; Text() still works afterwards.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  const int fd_;
  int saved_ = -1;
  std::string path_;
};

}  // namespace platform::testing
