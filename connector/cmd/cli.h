#pragma once

// The command line: `run`, `echo [--format F]`, `version`, and `--config P`.

#include <optional>
#include <string>
#include <vector>

namespace cmd {

struct Args {
  std::string Config;  // normalised file path, "" when not given
  enum class Command { kRun, kEcho, kVersion } command = Command::kRun;
  std::string Format;  // echo's --format
};

// The outcome of parsing: Args, or an exit status with the text already
// printed (usage for --help on stdout, "<program>: error: <message>" on stderr).
struct ParseOutcome {
  std::optional<Args> args;
  int exit_status = 0;
};

ParseOutcome ParseArgs(int argc, char** argv);

// Makes a --config value a file path: absolute kept, "~/" is the home
// directory, "-" kept, anything else made absolute against the working
// directory.
std::string NormalizeConfigPath(const std::string& path);

}  // namespace cmd
