// r7-fake-discovery: a fake of the platform's discovery service on this
// machine, for running the connector end to end without the platform. It
// keeps the registered modules in memory and prints each request it gets as
// one line on standard output:
//
//   r7-fake-discovery --port 6011
//   ... register POST /api/module/v1/discovery {"front_url":"","back_url":...}
//
// Runs until SIGINT or SIGTERM.

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <mutex>

#include "tests/fakes/discovery_server.h"

int main(int argc, char** argv) {
  // Signals are taken with sigwait below, so no thread may receive them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app("A fake of the platform's discovery service that prints each request it gets",
               "r7-fake-discovery");
  std::string host = "127.0.0.1";
  int port = 6011;
  app.add_option("--port", port, "the port to listen on (0 takes a free one)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--host", host, "the address to listen on")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  std::mutex out_mu;
  fakes::DiscoveryServerOptions options;
  options.address = fmt::format("{}:{}", host, port);
  options.on_request = [&out_mu](const fakes::DiscoveryRecordedRequest& r) {
    std::lock_guard lock(out_mu);
    std::string line =
        fmt::format("{} {} {}", fakes::DiscoveryCallName(r.call), r.method, r.target);
    if (!r.body.empty()) line += " " + r.body;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  fakes::DiscoveryServer server(options);
  auto bound = server.Start();
  if (!bound) {
    std::fprintf(stderr, "r7-fake-discovery: %s\n", bound.error().Text().c_str());
    return 1;
  }
  std::printf("r7-fake-discovery: serving at %s; stop with Ctrl-C\n", server.base_url().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  server.Stop();
  return 0;
}
