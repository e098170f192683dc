/*
 * Checks the command-line parser from argument words to Args or an exit status. Parse turns a list
 * of words into argc and argv, and the first two tests feed it accepted and rejected lines. The
 * last test calls NormalizeConfigPath directly, while the parser tests see its effect through
 * Args::Config.
 */
#include "connector/cmd/cli.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace cmd {
namespace {

// The argv pointers point into words, which is taken by value and so lives until ParseArgs has
// returned.
ParseOutcome Parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return ParseArgs(static_cast<int>(argv.size()), argv.data());
}

TEST(ParseArgs, CommandsAndConfigForms) {
  auto eq = Parse({"r7-office", "--config=/etc/x/settings.yaml", "run"});
  ASSERT_TRUE(eq.args.has_value());
  EXPECT_EQ(eq.args->command, Args::Command::kRun);
  EXPECT_EQ(eq.args->Config, "/etc/x/settings.yaml");

  // The path is cleaned lexically: /a/../b.json becomes /b.json, and neither has to exist.
  auto sep = Parse({"r7-office", "--config", "/a/../b.json", "echo", "--format=env"});
  ASSERT_TRUE(sep.args.has_value());
  EXPECT_EQ(sep.args->command, Args::Command::kEcho);
  EXPECT_EQ(sep.args->Format, "env");
  EXPECT_EQ(sep.args->Config, "/b.json");

  auto after = Parse({"r7-office", "run", "--config=rel/c.json"});
  ASSERT_TRUE(after.args.has_value());
  EXPECT_EQ(after.args->command, Args::Command::kRun);
  // A relative path gains the working directory in front, which varies by machine, so just the
  // ending is compared.
  EXPECT_TRUE(after.args->Config.ends_with("/rel/c.json"));

  // An empty format is no error: echo renders JSON for it.
  auto empty = Parse({"r7-office", "echo", "--format="});
  ASSERT_TRUE(empty.args.has_value());
  EXPECT_EQ(empty.args->command, Args::Command::kEcho);
  EXPECT_EQ(empty.args->Format, "");
  auto spaced = Parse({"r7-office", "echo", "--format", "yaml"});
  ASSERT_TRUE(spaced.args.has_value());
  EXPECT_EQ(spaced.args->Format, "yaml");

  auto version = Parse({"r7-office", "version"});
  ASSERT_TRUE(version.args.has_value());
  EXPECT_EQ(version.args->command, Args::Command::kVersion);
  EXPECT_EQ(version.args->Config, "");
}

TEST(ParseArgs, ErrorsExitWithStatusOne) {
  // In turn: no command, an unknown command, an unknown option, two commands where exactly one is
  // required, and --config without its value.
  for (auto words : std::vector<std::vector<std::string>>{
           {"r7-office"}, {"r7-office", "start"}, {"r7-office", "--verbose", "run"},
           {"r7-office", "run", "version"}, {"r7-office", "--config"}}) {
    SCOPED_TRACE(words.size() > 1 ? words[1] : "no command");
    testing::internal::CaptureStderr();
    auto out = Parse(words);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(out.args.has_value());
    EXPECT_EQ(out.exit_status, 1);
    EXPECT_TRUE(err.starts_with("r7-office: error: ")) << err;
  }
}

TEST(NormalizeConfigPath, Table) {
  // "~/" expands from HOME, so it is fixed here to make the expected path predictable.
  setenv("HOME", "/home/u", 1);
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(NormalizeConfigPath("/abs/c.json"), "/abs/c.json");
  EXPECT_EQ(NormalizeConfigPath("~/c.json"), "/home/u/c.json");
  EXPECT_EQ(NormalizeConfigPath("-"), "-");
  EXPECT_EQ(NormalizeConfigPath("conf/c.json"), cwd + "/conf/c.json");
  EXPECT_EQ(NormalizeConfigPath(""), "");
}

}  // namespace
}  // namespace cmd
