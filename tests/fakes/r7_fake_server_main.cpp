// r7-fake-server: serves a folder of files as an R7-Office document server
// on this machine, for trying the connector end to end without a real one.
//
//   r7-fake-server --root DIR --port P --login L --password W [--base-path /office]
//
// Runs until SIGINT or SIGTERM.

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>

#include "tests/fakes/r7_document_server.h"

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
  CLI11_PARSE(app, argc, argv);

  options.root = std::filesystem::absolute(root);
  options.address = fmt::format("{}:{}", host, port);
  fakes::R7DocumentServer server(options);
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
