#include "connector/cmd/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "connector/config/constants_r7.h"

namespace cmd {
namespace {

// One entry of the help text's closing sections, laid out like CLI11's own
// option lines: the name in a column of 30 (a longer name on a line of its
// own), the text wrapped at 80 columns under it.
void AddEntry(std::string& out, std::string_view name, std::string_view text) {
  constexpr std::size_t kColumn = 30;
  constexpr std::size_t kWidth = 80 - kColumn;
  out += fmt::format("  {}", name);
  std::size_t at = name.size() + 2;
  if (at >= kColumn) {
    out += '\n';
    at = 0;
  }
  std::size_t line = 0;  // characters of text on the current line
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    if (line > 0 && line + 1 + word.size() > kWidth) {
      out += '\n';
      at = 0;
      line = 0;
    }
    if (line == 0) {
      out.append(kColumn - at, ' ');
    } else {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
  }
  out += '\n';
}

// What --help says after the commands: where the configuration comes from,
// the signals and the exit statuses. The man page is generated from this text.
std::string HelpFooter() {
  std::string out = "Files:\n";
  AddEntry(out, config::DefaultConfigPath,
           "the configuration read when --config is not given; the file's extension picks its format "
           "(json, yaml, yml, toml, ini, properties, env, hcl)");
  out += "\nEnvironment:\n";
  AddEntry(out, "VANTORIX_PLUGIN_R7_<SECTION>_<KEY>",
           "sets one configuration key and wins over the file, even when empty; for example "
           "VANTORIX_PLUGIN_R7_HTTP_PORT=7000 or VANTORIX_PLUGIN_R7_RABBIT_MQ_PASSWORD");
  out += "\nSignals:\n";
  AddEntry(out, "SIGINT, SIGTERM",
           "orderly shutdown of run: the discovery registration is withdrawn, then the HTTP server stops; "
           "each step takes at most 10 s, the whole shutdown at most 30 s");
  out += "\nExit status:\n";
  AddEntry(out, "0", "the command succeeded, or run shut down in order");
  AddEntry(out, "1", "a command-line error, or a shutdown that overran its limit");
  return out;
}

}  // namespace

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
  app.footer(HelpFooter());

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
