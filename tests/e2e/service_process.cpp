/*
 * Runs the service binary as a forked child in a temporary directory, with its output sent to two
 * files there, and polls it with non-blocking waits until it listens or ends. Starting comes
 * first, because waits and signals act on the stored pid. The kernel hands out an exit status
 * once, so whichever wait reaps the child keeps the status, and later waits and the destructor
 * consult that record.
 */
#include "tests/e2e/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace e2e {

namespace fs = std::filesystem;

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the kernel choose a free one at bind; getsockname then reads back
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ServiceProcess::ServiceProcess() {
  std::random_device rd;
  dir_ = fs::temp_directory_path() / ("r7-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(dir_);
}

ServiceProcess::~ServiceProcess() {
  // A set status means the child is reaped and its pid may have been reused, so no signal is sent.
  // Waiting after the kill keeps the child from writing while the directory is removed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path ServiceProcess::WriteConfig(const std::string& json, const std::string& name) {
  fs::path p = dir_ / name;
  std::ofstream(p) << json;
  return p;
}

void ServiceProcess::Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::string out = (dir_ / "stdout").string();
  const std::string err = (dir_ / "stderr").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::chdir(dir_.c_str());
    // The test runner may have blocked signals; the service sets its own mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // putenv keeps the pointer itself, so the strings must live until execv; the caller's vector
    // does.
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv;
    std::string bin = R7_OFFICE_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    // execv returns only on failure; _exit then ends the child without flushing stdio buffers
    // copied from the test process, and the status is 127.
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
}

long StatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The colon check keeps a key from matching a longer field name. From "VmRSS:  5120 kB", stol
    // skips the blanks and yields 5120.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

std::uint16_t ServiceProcess::Serve() {
  const std::uint16_t port = FreePort();
  auto cfg = WriteConfig(fmt::format(
      R"({{"http": {{"host": "127.0.0.1", "port": {}}}, "log": {{"path": "log/r7-office.log"}}}})", port));
  Start({"--config", cfg.string(), "run"});
  return WaitListening(port) ? port : 0;
}

bool ServiceProcess::WaitListening(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    // A child that dies at startup ends the wait here, not at the timeout. Death by signal is kept
    // as 128 plus its number: SIGKILL, 9, gives 137.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServiceProcess::Signal(int sig) { ::kill(pid_, sig); }

std::optional<int> ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again; without the stored status the loop would run to its
  // timeout.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

namespace {
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::string ServiceProcess::Stdout() const { return ReadFile(dir_ / "stdout"); }
std::string ServiceProcess::Stderr() const { return ReadFile(dir_ / "stderr"); }

Completed RunToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  ServiceProcess p;
  p.Start(args, env);
  Completed c;
  // -1 stands for no exit in time; the destructor of p then kills the child, after its output has
  // been read.
  c.status = p.Wait().value_or(-1);
  c.out = p.Stdout();
  c.err = p.Stderr();
  return c;
}

}  // namespace e2e
