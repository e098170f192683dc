/*
 * Drives the loading of the process-wide record through Initialize and Get, and checks both the
 * resulting fields and the text written to standard error. The record is shared by the whole test
 * program, so a test that reads it loads first and relies on Initialize putting the defaults back.
 * The fixture clears the connector's environment variables and gives each test a temporary
 * directory for its files. The one load that must end the process runs as an exit test, apart from
 * the others.
 */
#include "connector/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "connector/config/constants_r7.h"
#include "platform/config/testing/scoped_env.h"
#include "platform/config/testing/temp_dir.h"

namespace config {
namespace {

class InitializeTest : public ::testing::Test {
 protected:
  // A variable already set on the machine would override the file and the defaults, so the whole
  // prefix is cleared before the test body runs.
  void SetUp() override { env_.UnsetAllWithPrefix("VANTORIX_PLUGIN_R7_"); }

  std::string Write(std::string_view name, std::string_view content) { return tmp_.Write(name, content); }

  // Initializes from path and returns what went to standard error.
  static std::string Load(const std::string& path) {
    // The capture has to start before Initialize, which logs while it loads. Fetching the text
    // also ends the capture, so each call returns the output of its own load only.
    testing::internal::CaptureStderr();
    Initialize(path);
    return testing::internal::GetCapturedStderr();
  }

  platform::config::testing::ScopedEnv env_;
  platform::config::testing::TempDir tmp_;
};

TEST_F(InitializeTest, AbsentDefaultFileGivesDefaults) {
  // This path is fixed and lies outside the temporary directory. A real file there would replace
  // the defaults compared below, so the test is skipped rather than failed.
  if (std::filesystem::exists(DefaultConfigPath)) GTEST_SKIP() << "this machine has a configuration file";
  const std::string err = Load("");

  const Config& c = Get();
  EXPECT_EQ(c.DiscoveryID.load(), 0u);
  EXPECT_EQ(c.Log.Lvl, 4u);
  EXPECT_EQ(c.Log.Path, "/tmp/platform/r7-office.log");
  EXPECT_FALSE(c.Log.WithResponse);
  EXPECT_EQ(c.Http.Host, "127.0.0.1");
  EXPECT_EQ(c.Http.Port, 6066u);
  EXPECT_EQ(c.Http.MaxHeaderSize, 0);
  EXPECT_EQ(c.Http.ReadTimeout, 0);
  EXPECT_EQ(c.RabbitMQ.User, "guest");
  EXPECT_EQ(c.RabbitMQ.Password, "tweed");
  EXPECT_EQ(c.RabbitMQ.Host, "127.0.0.1");
  EXPECT_EQ(c.RabbitMQ.Port, "5672");
  EXPECT_EQ(c.RabbitMQ.VHost, "");
  EXPECT_EQ(c.Path.TmpStoragePath, "");
  EXPECT_EQ(c.Module.BackUrl, "http://127.0.0.1:6066");
  EXPECT_EQ(c.Discovery.Url, "http://127.0.0.1:6011");
  EXPECT_EQ(c.Database.MaxOpenedConnections, 10);
  EXPECT_EQ(c.Database.MaxIdleConnections, 10);
  EXPECT_FALSE(c.Debug.SkipCertVerify);

  // Both lines are expected from the same load: the failed merge is an error, yet the path is
  // still announced. "Using config file" alone therefore does not prove that a file was read.
  EXPECT_NE(err.find("level=error msg=\"tools ConfigEmbedding Init MergeInConfig failed: open "
                     "/etc/vantorix/platform/plugins/r7/config.json: no such file or directory\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("level=info msg=\"Using config file: /etc/vantorix/platform/plugins/r7/config.json\"\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("tweed"), std::string::npos) << err;
}

TEST_F(InitializeTest, FileAndEnvironmentOverDefaults) {
  struct Case {
    std::string name, file, content;
    std::map<std::string, std::string> env;
    std::uint32_t port;
    std::string vhost;
    std::string logged;  // a text expected on standard error, if any
  };
  // Each row gives a file, the variables to set and the resulting port and vhost; 6066 and "" are
  // the untouched defaults. In the first row the file says 8000 and the variable 7000, and 7000
  // wins. In the second a variable set to nothing still counts as set, so "/prod" gives way to "".
  const Case cases[] = {
      {"environment beats the file", "config.json", R"({"http":{"port":8000}})",
       {{"VANTORIX_PLUGIN_R7_HTTP_PORT", "7000"}}, 7000, "", ""},
      {"empty variable overrides the file", "config.json", R"({"rabbit_mq":{"vhost":"/prod"}})",
       {{"VANTORIX_PLUGIN_R7_RABBIT_MQ_VHOST", ""}}, 6066, "", ""},
      {"file alone", "config.json", R"({"rabbit_mq":{"vhost":"/prod"},"http":{"port":8000}})", {}, 8000,
       "/prod", ""},
      {"yaml by extension", "settings.yaml", "http:\n  port: 7002\nrabbit_mq:\n  vhost: /y\n", {}, 7002,
       "/y", ""},
      {"keys without regard to case", "config.json", R"({"HTTP":{"Port":7001}})", {}, 7001, "", ""},
      {"text port from the environment", "config.json", "{}", {{"VANTORIX_PLUGIN_R7_HTTP_PORT", "8080"}},
       8080, "", ""},
      {"unsupported extension keeps defaults", "settings.txt", "http.port=7003\n", {}, 6066, "",
       R"(MergeInConfig failed: Unsupported Config Type \"txt\")"},
      {"invalid content keeps defaults", "config.json", R"({"http":)", {}, 6066, "",
       "MergeInConfig failed: While parsing config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One scope per row, because variables must not carry over: the first row sets the port to
    // 7000, and the second expects the default 6066 again.
    platform::config::testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    const std::string path = Write(c.file, c.content);
    const std::string err = Load(path);
    EXPECT_EQ(Get().Http.Port, c.port);
    EXPECT_EQ(Get().RabbitMQ.VHost, c.vhost);
    EXPECT_NE(err.find("Using config file: " + path), std::string::npos) << err;
    // A row with no expected text asserts that no merge failure was logged, so it cannot pass
    // merely because a failed load kept the defaults.
    if (c.logged.empty()) {
      EXPECT_EQ(err.find("MergeInConfig"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    }
  }
}

// The back URL is a key of its own and is not derived from http.port: with the port at 7000 it
// still names 6066, so whoever moves the port has to set both.
TEST_F(InitializeTest, PortAloneLeavesBackUrlOnTheDefaultPort) {
  Load(Write("config.json", R"({"http":{"port":7000}})"));
  EXPECT_EQ(Get().Http.Port, 7000u);
  EXPECT_EQ(Get().Module.BackUrl, "http://127.0.0.1:6066");
}

TEST_F(InitializeTest, UnconvertiblePortStopsTheProcess) {
  env_.Set("VANTORIX_PLUGIN_R7_HTTP_PORT", "abc");
  const std::string path = Write("config.json", "{}");
  // The statement runs in a child process, so exit status 1 does not end the test program. The
  // variable and the file must be in place beforehand for the child to see them. The last argument
  // is a regular expression matched against the child's standard error.
  EXPECT_EXIT(Initialize(path), testing::ExitedWithCode(1),
              "level=fatal msg=\"tools ConfigEmbedding Init Unmarshal failed: cannot parse 'http.port' "
              "as uint32: .*abc");
}

TEST_F(InitializeTest, PasswordFromEnvironmentIsNeverLogged) {
  env_.Set("VANTORIX_PLUGIN_R7_RABBIT_MQ_PASSWORD", "s3cr3t");
  // The file supplies a different password, so the equality below also shows that the environment
  // won.
  const std::string err = Load(Write("config.json", R"({"rabbit_mq":{"password":"other"}})"));
  EXPECT_EQ(Get().RabbitMQ.Password, "s3cr3t");
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
}

}  // namespace
}  // namespace config
