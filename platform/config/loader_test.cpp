/*
 * Tests Loader against real files in a temporary directory, with an in-memory map in place of the
 * process environment. Make returns a loader that already holds kDefaults; a test then calls
 * MergeInConfig and checks AllSettings, mostly as JSON text. The cases cover the precedence of the
 * sources, which variables count, and what a failed merge leaves behind.
 */
#include "platform/config/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/config/testing/temp_dir.h"
#include "platform/json/encode.h"
#include "platform/json/value.h"

namespace platform::config {
namespace {

class LoaderTest : public ::testing::Test {
 protected:
  std::string Write(std::string_view name, std::string_view content) { return tmp_.Write(name, content); }

  // A loader over the defaults below, reading `path`, with the variables of env.
  Loader Make(const std::string& path, std::string_view type, std::string prefix = "app") {
    // The lookup captures this and reads env_ when called, so the loader must not outlive the
    // fixture. An unset name gives nullopt, which differs from a variable set to "".
    Loader loader([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    loader.SetConfigFile(path);
    loader.SetConfigType(std::string(type));
    loader.SetEnvPrefix(std::move(prefix));
    loader.MergeConfigMap(*json::Parse(kDefaults));
    return loader;
  }

  static std::string Settings(const Loader& loader) { return *json::Marshal(loader.AllSettings()); }

  // Kept in the exact compact form and member order that Marshal prints, because
  // FailuresKeepTheValues compares the settings with this text.
  static constexpr std::string_view kDefaults =
      R"({"DiscoveryID":0,"http":{"host":"127.0.0.1","port":6066},"rabbit_mq":{"vhost":"v"}})";
  testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
  std::map<std::string, std::string> env_;
};

TEST_F(LoaderTest, EnvBeatsFileBeatsDefaults) {
  const std::string path = Write("c.json", R"({"HTTP":{"Port":8000},"rabbit_mq":{"vhost":"file"}})");
  // The port goes from 6066 to 8000 in the file to "7000" here, and stays a string because
  // variables are stored as text. The empty vhost still replaces "file".
  env_ = {{"APP_HTTP_PORT", "7000"}, {"APP_RABBIT_MQ_VHOST", ""}, {"APP_DISCOVERYID", "5"}};
  Loader loader = Make(path, "json");
  ASSERT_TRUE(loader.MergeInConfig().Ok());
  EXPECT_EQ(Settings(loader),
            R"({"DiscoveryID":"5","http":{"host":"127.0.0.1","port":"7000"},"rabbit_mq":{"vhost":""}})");
}

TEST_F(LoaderTest, EnvironmentOnlySetsKnownKeys) {
  const std::string path = Write("c.yaml", "extra:\n  key: 1\n");
  // None of these applies: extra.key comes only from the file, http is an object and not a leaf,
  // and HTTP_PORT lacks the prefix.
  env_ = {{"APP_EXTRA_KEY", "x"}, {"APP_HTTP", "x"}, {"HTTP_PORT", "1"}};
  Loader loader = Make(path, "yaml");
  ASSERT_TRUE(loader.MergeInConfig().Ok());
  EXPECT_EQ(Settings(loader),
            R"({"DiscoveryID":0,"http":{"host":"127.0.0.1","port":6066},"rabbit_mq":{"vhost":"v"},"extra":{"key":1}})");
}

TEST_F(LoaderTest, WithoutPrefixTheKeyAloneNamesTheVariable) {
  env_ = {{"HTTP_PORT", "1"}};
  Loader loader = Make(Write("c.json", "{}"), "json", "");
  ASSERT_TRUE(loader.MergeInConfig().Ok());
  EXPECT_EQ(loader.AllSettings().Find("http")->Find("port")->as_string(), "1");
}

TEST_F(LoaderTest, FailuresKeepTheValues) {
  const std::string bad = Write("bad.toml", "[http\n");
  // Files that are not regular files of a sane size are refused unread: a
  // FIFO would block the start, a device would grow memory without end.
  const std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir_ + "/zero.json";
  // Opening follows the link, so the file type seen is that of the device.
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string huge = Write("huge.json", "{}");
  // 5 MiB is 5,242,880 bytes, above the 4,194,304 limit.
  std::filesystem::resize_file(huge, 5u << 20);  // sparse: costs no disk
  struct Case {
    std::string name, path, type, want;
  };
  // The "txt" row names a file that does not exist, so getting the type error shows that the type
  // is checked before the file is opened. An empty want checks only the message's prefix, since
  // the rest is the parser's wording.
  const Case cases[] = {
      {"missing file", dir_ + "/missing.json", "json",
       "open " + dir_ + "/missing.json: no such file or directory"},
      {"directory", dir_, "json", "read " + dir_ + ": is a directory"},
      {"unsupported before reading", dir_ + "/missing.txt", "txt",
       R"(Unsupported Config Type "txt")"},
      {"invalid content", bad, "toml", ""},
      {"fifo", fifo, "json", "read " + fifo + ": not a regular file"},
      {"link to a device", zero, "json", "read " + zero + ": not a regular file"},
      {"too large", huge, "json", "read " + huge + ": larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loader loader = Make(c.path, c.type);
    Error err = loader.MergeInConfig();
    ASSERT_TRUE(err);
    if (c.want.empty()) {
      EXPECT_TRUE(err.Text().starts_with("While parsing config: ")) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_EQ(Settings(loader), kDefaults);
  }
}

}  // namespace
}  // namespace platform::config
