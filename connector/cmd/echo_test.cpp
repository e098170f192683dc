/*
 * Checks the text Echo prints in its env, JSON and YAML forms. The fixture clears the plugin's
 * variables before each test; a test then sets its own if it needs them, calls Load to rebuild the
 * process-wide configuration and Run to capture the output. That order matters, since Echo prints
 * whatever config::Get() holds at that moment.
 */
#include "connector/cmd/echo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <vector>

#include "connector/config/config.h"
#include "platform/config/testing/scoped_env.h"
#include "platform/json/value.h"

namespace cmd {
namespace {

constexpr char kHeader[] =
    "ENV prefix: vantorix_plugin_r7 \n"
    "Default config path: /etc/vantorix/platform/plugins/r7/config.json\n";

class EchoTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.UnsetAllWithPrefix("VANTORIX_PLUGIN_R7_"); }

  // Loads the configuration from the environment alone (no file).
  static void Load() {
    testing::internal::CaptureStderr();
    // The path must not be empty: Initialize would replace an empty one with the default path and
    // could read a real file.
    config::Initialize("/nonexistent/r7/config.json");
    testing::internal::GetCapturedStderr();
  }

  static std::string Run(const std::string& format) {
    testing::internal::CaptureStdout();
    Echo(format);
    return testing::internal::GetCapturedStdout();
  }

  platform::config::testing::ScopedEnv env_;
};

TEST_F(EchoTest, EnvFormRecreatesTheConfiguration) {
  env_.Set("VANTORIX_PLUGIN_R7_HTTP_PORT", "7000");
  env_.Set("VANTORIX_PLUGIN_R7_RABBIT_MQ_VHOST", "/v");
  env_.Set("VANTORIX_PLUGIN_R7_LOG_WITH_RESPONSE", "true");
  env_.Set("VANTORIX_PLUGIN_R7_DISCOVERYID", "9");
  env_.Set("VANTORIX_PLUGIN_R7_RABBIT_MQ_PASSWORD", "s3cr3t");
  Load();
  const std::string before = config::Get().Marshal("json");
  const std::string out = Run("env");

  ASSERT_TRUE(out.starts_with(kHeader)) << out;
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
  std::vector<std::pair<std::string, std::string>> lines;
  // sizeof counts the terminating NUL of kHeader, so one less skips exactly the header text.
  std::istringstream body(out.substr(sizeof kHeader - 1));
  for (std::string line; std::getline(body, line);) {
    // The rendering ends in a line feed and Echo adds another, which leaves an empty last line.
    if (line.empty()) continue;
    // Splitting at the first = keeps any later = in the value.
    const std::size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  ASSERT_EQ(lines.size(), 19u) << out;
  EXPECT_TRUE(out.ends_with("\n\n")) << "the rendering is followed by one line feed";
  EXPECT_NE(out.find("\nVANTORIX_PLUGIN_R7_RABBIT_MQ_PASSWORD=******\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nVANTORIX_PLUGIN_R7_DISCOVERYID=9\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nVANTORIX_PLUGIN_R7_RABBIT_MQ_VHOST=/v\n"), std::string::npos) << out;

  // Each line sets its key: loading from exactly these variables gives the
  // same configuration back.
  platform::config::testing::ScopedEnv replay;
  // Clearing drops the five variables set above, so if the output left out the vhost, say, it
  // would fall back from /v to its empty default and the comparison with before would fail.
  replay.UnsetAllWithPrefix("VANTORIX_PLUGIN_R7_");
  for (const auto& [name, value] : lines) replay.Set(name, value);
  config::Get().Http.Port = 1;
  Load();
  // Both JSON texts mask the password, so the replayed ****** does not upset this comparison.
  EXPECT_EQ(config::Get().Marshal("json"), before);
  EXPECT_EQ(config::Get().Http.Port, 7000u);
}

TEST_F(EchoTest, JsonFormHasSortedTopLevelKeys) {
  Load();
  const std::string out = Run("json");
  ASSERT_TRUE(out.starts_with(kHeader)) << out;
  const std::string json = out.substr(sizeof kHeader - 1);
  ASSERT_TRUE(json.ends_with("}\n")) << json;
  // With no variables set the built-in broker password is in force, and it must not show.
  EXPECT_EQ(json.find("tweed"), std::string::npos) << json;

  platform::Result<platform::json::Value> doc = platform::json::Parse(json);
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->as_object()) keys.push_back(key);
  // Keys sort by byte value, so the capital D of DiscoveryID comes before the lowercase names.
  EXPECT_EQ(keys, (std::vector<std::string>{"DiscoveryID", "database", "debug", "discovery", "http", "log",
                                            "module", "path", "rabbit_mq"}));
  EXPECT_EQ(doc->Find("rabbit_mq")->Find("password")->as_string(), "******");
}

TEST_F(EchoTest, YamlFormIsBlockYaml) {
  Load();
  const std::string out = Run("yaml");
  EXPECT_TRUE(out.starts_with(std::string(kHeader) +
                              "DiscoveryID: 0\n"
                              "database:\n"
                              "  max_idle_connections: 10\n"
                              "  max_opened_connections: 10\n"
                              "debug:\n"
                              "  skip_cert_verify: false\n"))
      << out;
  // Quotes keep both values strings in YAML: a bare * would start an alias, and a bare 5672 would
  // read as a number.
  EXPECT_NE(out.find("\nrabbit_mq:\n  host: 127.0.0.1\n  password: \"******\"\n  port: \"5672\"\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("tweed"), std::string::npos) << out;
}

}  // namespace
}  // namespace cmd
