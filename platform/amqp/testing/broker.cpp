/*
 * Drives the test broker node from test code. LoadTestBroker reads the node's details from its
 * folder, and the resulting TestBroker builds client settings or runs the node's script through
 * /bin/sh. Script arguments go through ShellQuote, and a command that does not exit with 0 becomes
 * an Error.
 */
#include "platform/amqp/testing/broker.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform::amqp::testing {
namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("test broker: cannot read {}", path));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Single-quotes s for /bin/sh.
std::string ShellQuote(const std::string& s) {
  // A single quote cannot be escaped inside single quotes, so each one closes the text, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs command through /bin/sh; its standard output is returned.
Result<std::string> Shell(const std::string& command) {
  // Only standard output is captured; standard error goes wherever the test's own does.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return Fail(Errorf("test broker: cannot run {}", command));
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // pclose waits for the command to end, so callers see its effects as finished. Death by a signal
  // counts as a failure too.
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("test broker: `{}` failed with status {}", command, status));
  }
  return output;
}

}  // namespace

Config TestBroker::ClientConfig() const {
  Config config;
  config.host = "127.0.0.1";
  config.port = port;
  config.user = user;
  config.password = password;
  config.vhost = "/";
  return config;
}

Error TestBroker::Run(const std::string& verb) const {
  auto out = Shell(ShellQuote(script) + " " + ShellQuote(verb) + " " + ShellQuote(dir));
  return out ? Error{} : out.error();
}

Error TestBroker::CloseClientConnection(std::uint16_t client_port,
                                        const std::string& reason) const {
  std::string ctl = ShellQuote(script) + " ctl " + ShellQuote(dir) + " ";
  // Prints one connection per line as pid and peer port, the order in which the loop below reads
  // them.
  auto listing = Shell(ctl + "list_connections --quiet --no-table-headers pid peer_port");
  if (!listing) return listing.error();
  std::istringstream lines(*listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string pid;
    unsigned peer_port = 0;
    // Lines that do not parse as these two fields are skipped. RabbitMQ writes pids in angle
    // brackets, which the shell would take for redirections if the pid were not quoted.
    if (fields >> pid >> peer_port && peer_port == client_port) {
      auto closed = Shell(ctl + "close_connection " + ShellQuote(pid) + " " + ShellQuote(reason));
      return closed ? Error{} : closed.error();
    }
  }
  return Errorf("test broker: no connection from client port {}", client_port);
}

Result<TestBroker> LoadTestBroker() {
  const char* dir = std::getenv("R7_TEST_BROKER_DIR");
  if (dir == nullptr || *dir == '\0') {
    return Fail(Error::New("test broker: R7_TEST_BROKER_DIR is not set (run under ctest)"));
  }
  TestBroker broker;
  broker.dir = dir;
  // The files are taken byte for byte, with nothing trimmed, so user, password and script must
  // hold no trailing newline. The port tolerates one, since stoul stops at the first character
  // that is not a digit.
  TRY_ASSIGN(std::string port, ReadFile(broker.dir + "/port"), "test broker port");
  TRY_ASSIGN(broker.user, ReadFile(broker.dir + "/user"), "test broker user");
  TRY_ASSIGN(broker.password, ReadFile(broker.dir + "/password"), "test broker password");
  TRY_ASSIGN(broker.script, ReadFile(broker.dir + "/script"), "test broker script");
  broker.port = static_cast<std::uint16_t>(std::stoul(port));
  return broker;
}

}  // namespace platform::amqp::testing
