// r7-fake-server: serves a folder of files as an R7-Office document server
// on this machine, for trying the connector end to end without a real one.
//
//   r7-fake-server --root DIR --port P --login L --password W [--base-path /office]
//                  [--fault NAME[=N]]...
//
// Faults (for outage drills), each switched on for the server's whole run:
//   hang-login, hang-list, hang-link, hang-download   accept the call, never answer
//   status-login=N, status-list=N, status-link=N, status-download=N
//                                                     answer status N instead
//   broken-json         the JSON answers are cut off half-way
//   html-answers        the JSON answers come as an HTML page
//   padding-header=N    every answer carries an N-byte header
//   cut-download=N      the download closes its connection after N bytes
//   stall-download=N    the download sends N bytes, then nothing
//   no-disposition      the download has no Content-Disposition
//
// Runs until SIGINT or SIGTERM.

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "tests/fakes/r7_document_server.h"

namespace {

// Switches on the fault `spec` ("name" or "name=N"); false when unknown.
bool AddFault(std::string_view spec, fakes::R7Faults& f) {
  std::string_view name = spec.substr(0, spec.find('='));
  std::int64_t n = -1;
  if (name.size() < spec.size()) {
    std::string_view digits = spec.substr(name.size() + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 0) return false;
  }
  struct CallFault {
    std::string_view call;
    fakes::R7CallFault* fault;
  };
  for (CallFault c : {CallFault{"login", &f.login}, CallFault{"list", &f.list},
                      CallFault{"link", &f.link}, CallFault{"download", &f.download}}) {
    if (name == fmt::format("hang-{}", c.call) && n < 0) return c.fault->hang = true;
    if (name == fmt::format("status-{}", c.call) && n >= 100 && n <= 999) {
      c.fault->status = static_cast<int>(n);
      return true;
    }
  }
  if (name == "broken-json" && n < 0) return f.broken_json = true;
  if (name == "html-answers" && n < 0) return f.html_answers = true;
  if (name == "no-disposition" && n < 0) return f.omit_content_disposition = true;
  if (name == "padding-header" && n > 0) return (f.padding_header_bytes = static_cast<std::size_t>(n)) > 0;
  if (name == "cut-download" && n >= 0) return (f.cut_download_after = n) >= 0;
  if (name == "stall-download" && n >= 0) return (f.stall_download_after = n) >= 0;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken with sigwait below, so no thread may receive them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app("A fake R7-Office document server answering from a folder of files",
               "r7-fake-server");
  fakes::R7DocumentServerOptions options;
  std::string root;
  std::string host = "127.0.0.1";
  int port = 8090;
  app.add_option("--root", root, "the folder served as \"@common\"")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--port", port, "the port to listen on (0 takes a free one)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--host", host, "the address to listen on")->capture_default_str();
  app.add_option("--login", options.login, "the user name that logs in")->capture_default_str();
  app.add_option("--password", options.password, "the password that logs in");
  app.add_option("--base-path", options.base_path,
                 "a path every call is mounted under, such as /office");
  std::vector<std::string> fault_specs;
  app.add_option("--fault", fault_specs, "a fault to switch on, NAME or NAME=N (see the source)");
  CLI11_PARSE(app, argc, argv);
  fakes::R7Faults faults;
  for (const std::string& spec : fault_specs) {
    if (!AddFault(spec, faults)) {
      std::fprintf(stderr, "r7-fake-server: unknown fault %s\n", spec.c_str());
      return 2;
    }
  }

  options.root = std::filesystem::absolute(root);
  options.address = fmt::format("{}:{}", host, port);
  fakes::R7DocumentServer server(options);
  server.SetFaults(faults);
  auto bound = server.Start();
  if (!bound) {
    std::fprintf(stderr, "r7-fake-server: %s\n", bound.error().Text().c_str());
    return 1;
  }
  std::printf("r7-fake-server: serving %s at %s (login %s); stop with Ctrl-C\n",
              options.root.c_str(), server.base_url().c_str(), options.login.c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  server.Stop();
  return 0;
}
