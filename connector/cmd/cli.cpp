#include "connector/cmd/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>

namespace cmd {

std::string NormalizeConfigPath(const std::string& path) {
  if (path.empty() || path == "-") return path;
  std::filesystem::path p(path);
  if (path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    p = std::filesystem::path(home ? home : "") / path.substr(2);
  } else if (!p.is_absolute()) {
    p = std::filesystem::current_path() / p;
  }
  return p.lexically_normal().string();
}

ParseOutcome ParseArgs(int argc, char** argv) {
  const std::string program = std::filesystem::path(argc > 0 ? argv[0] : "r7-office").filename();
  CLI::App app{"R7-Office connector of the analytics platform", program};
  app.require_subcommand(1, 1);
  // --config may stand before or after the command.
  app.fallthrough();

  Args args;
  app.add_option("--config", args.Config, "Config path");
  CLI::App* run = app.add_subcommand("run", "Run server");
  CLI::App* echo = app.add_subcommand("echo", "echo config");
  // "--format=" with nothing after it is the empty format (JSON), no error.
  echo->add_option("--format", args.Format, "What format to use for output: env/yaml/json")
      ->expected(0, 1);
  CLI::App* version = app.add_subcommand("version", "Version");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::CallForAllHelp& e) {
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    fmt::print(stderr, "{}: error: {}\n", program, e.what());
    return {std::nullopt, 1};
  }
  if (run->parsed()) args.command = Args::Command::kRun;
  if (echo->parsed()) args.command = Args::Command::kEcho;
  if (version->parsed()) args.command = Args::Command::kVersion;
  args.Config = NormalizeConfigPath(args.Config);
  return {args, 0};
}

}  // namespace cmd
