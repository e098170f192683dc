#pragma once

// Starts the built r7-office binary as a child process for end-to-end tests,
// with its standard output and error captured to files in a temporary
// directory of its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// A free loopback TCP port (bound once, then released).
std::uint16_t FreePort();

class ServiceProcess {
 public:
  // Creates the working directory; nothing runs yet.
  ServiceProcess();
  // Kills the process if it still runs and removes the directory.
  ~ServiceProcess();

  const std::filesystem::path& dir() const { return dir_; }

  // Writes a configuration file with the given JSON text; returns its path.
  std::filesystem::path WriteConfig(const std::string& json, const std::string& name = "config.json");

  // Starts the binary with args; env entries "NAME=value" are added to the
  // inherited environment.
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

  // Waits until the service accepts connections on port; false on timeout or exit.
  bool WaitListening(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Runs the service with the plain configuration (a free loopback port,
  // a log file) and waits until it listens; its port, or 0 when it did not
  // come up.
  std::uint16_t Serve();

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, or nullopt when the process did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A field of /proc/<pid>/status given in kB ("VmRSS", "VmHWM"); -1 when it
// cannot be read.
long StatusKiB(pid_t pid, std::string_view key);

// Runs the binary to completion and returns (exit status, stdout, stderr).
struct Completed {
  int status = -1;
  std::string out;
  std::string err;
};
Completed RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

}  // namespace e2e
