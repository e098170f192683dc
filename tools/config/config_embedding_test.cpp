/*
 * Runs Init and Marshal on a small record with two nested sections. Init layers file and
 * environment over the defaults, so the tests set up the layers they need and read the fields or
 * the captured standard error. Settings derives from ConfigEmbedding and passes its own address to
 * Init, which makes it both loader and target. The fixture clears the prefixed variables before
 * each of its tests and supplies a temporary directory.
 */
#include "tools/config/config_embedding.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/config/testing/scoped_env.h"
#include "platform/config/testing/temp_dir.h"

namespace tools::config {
namespace {

using platform::config::Field;

struct Server {
  std::string Host = "127.0.0.1";
  std::uint32_t Port = 6066;
  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("host", &Server::Host), Field("port", &Server::Port));
  }
};

struct Broker {
  std::string User = "guest";
  std::string Password = "hunter2";
  std::string VHost;
  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("user", &Broker::User), Field("password", &Broker::Password),
                           Field("vhost", &Broker::VHost));
  }
};

struct Settings : ConfigEmbedding {
  std::atomic<std::uint64_t> DiscoveryID{0};
  Server Http;
  Broker RabbitMQ;
  bool Verbose = false;
  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("DiscoveryID", &Settings::DiscoveryID), Field("http", &Settings::Http),
                           Field("rabbit_mq", &Settings::RabbitMQ), Field("verbose", &Settings::Verbose));
  }
};

constexpr char kPrefix[] = "tools_cfg_test";

class ConfigEmbeddingTest : public ::testing::Test {
 protected:
  // A variable left over from the surrounding environment would override file and defaults and
  // change the expected values.
  void SetUp() override { env_.UnsetAllWithPrefix("TOOLS_CFG_TEST_"); }

  std::string Write(std::string_view name, std::string_view content) { return tmp_.Write(name, content); }

  platform::config::testing::ScopedEnv env_;
  platform::config::testing::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order, and this one reads
  // tmp_.path().
  const std::string dir_ = tmp_.path();
};

TEST_F(ConfigEmbeddingTest, MissingFileLogsAndKeepsDefaults) {
  Settings s;
  const std::string path = dir_ + "/absent.json";
  testing::internal::CaptureStderr();
  s.Init(path, &s, kPrefix);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(s.Http.Port, 6066u);
  EXPECT_EQ(s.RabbitMQ.User, "guest");
  const std::size_t merge = err.find(
      " level=error msg=\"tools ConfigEmbedding Init MergeInConfig failed: open " + path +
      ": no such file or directory\"\n");
  const std::size_t using_file = err.find(" level=info msg=\"Using config file: " + path + "\"\n");
  ASSERT_NE(merge, std::string::npos) << err;
  ASSERT_NE(using_file, std::string::npos) << err;
  // Init goes on after a failed merge, so the info line follows even though no file was read.
  EXPECT_LT(merge, using_file);
}

TEST_F(ConfigEmbeddingTest, FileAndEnvironmentOverDefaults) {
  Settings s;
  const std::string path = Write("c.yaml", "http:\n  port: 8000\n  host: files\nrabbit_mq:\n  vhost: /v\n");
  // The port passes through all three layers: default 6066, file 8000, variable 7000. The empty
  // vhost variable counts as set, so it still replaces /v from the file.
  env_.Set("TOOLS_CFG_TEST_HTTP_PORT", "7000");
  env_.Set("TOOLS_CFG_TEST_RABBIT_MQ_VHOST", "");
  env_.Set("TOOLS_CFG_TEST_VERBOSE", "T");
  testing::internal::CaptureStderr();
  s.Init(path, &s, kPrefix);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(err.find("MergeInConfig"), std::string::npos) << err;
  EXPECT_EQ(s.Http.Port, 7000u);
  EXPECT_EQ(s.Http.Host, "files");
  EXPECT_EQ(s.RabbitMQ.VHost, "");
  EXPECT_TRUE(s.Verbose);
}

TEST_F(ConfigEmbeddingTest, UnconvertibleValueStopsTheProcess) {
  env_.Set("TOOLS_CFG_TEST_HTTP_PORT", "abc");
  Settings s;
  // EXPECT_EXIT runs Init in a child process, so the exit leaves the test program alive. The text
  // is a regular expression: its doubled backslashes match the single ones that quoting the log
  // message puts before the inner quotes.
  EXPECT_EXIT(s.Init(dir_ + "/absent.json", &s, kPrefix), testing::ExitedWithCode(1),
              "level=fatal msg=\"tools ConfigEmbedding Init Unmarshal failed: cannot parse "
              "'http.port' as uint32: \\\\\"abc\\\\\" is not a number\"");
}

TEST_F(ConfigEmbeddingTest, MarshalRendersEveryFormWithThePasswordMasked) {
  Settings s;
  testing::internal::CaptureStderr();
  s.Init(dir_ + "/absent.json", &s, kPrefix);
  testing::internal::GetCapturedStderr();
  // Changed after Init: Marshal builds a new tree from the record at each call, so it shows 42.
  s.DiscoveryID = 42;

  // Sections go to the back of the work list, so verbose, declared last, comes before the keys of
  // http.
  EXPECT_EQ(s.Marshal("env"),
            "TOOLS_CFG_TEST_DISCOVERYID=42\n"
            "TOOLS_CFG_TEST_VERBOSE=false\n"
            "TOOLS_CFG_TEST_HTTP_HOST=127.0.0.1\n"
            "TOOLS_CFG_TEST_HTTP_PORT=6066\n"
            "TOOLS_CFG_TEST_RABBIT_MQ_USER=guest\n"
            "TOOLS_CFG_TEST_RABBIT_MQ_PASSWORD=******\n"
            "TOOLS_CFG_TEST_RABBIT_MQ_VHOST=\n");
  // Keys are sorted here, so password precedes user. Unquoted, the mask would start a YAML alias
  // and the empty vhost would read as null.
  EXPECT_EQ(s.Marshal("yaml"),
            "DiscoveryID: 42\n"
            "http:\n"
            "  host: 127.0.0.1\n"
            "  port: 6066\n"
            "rabbit_mq:\n"
            "  password: \"******\"\n"
            "  user: guest\n"
            "  vhost: \"\"\n"
            "verbose: false");
  const std::string json =
      "{\n"
      "    \"DiscoveryID\": 42,\n"
      "    \"http\": {\n"
      "        \"host\": \"127.0.0.1\",\n"
      "        \"port\": 6066\n"
      "    },\n"
      "    \"rabbit_mq\": {\n"
      "        \"password\": \"******\",\n"
      "        \"user\": \"guest\",\n"
      "        \"vhost\": \"\"\n"
      "    },\n"
      "    \"verbose\": false\n"
      "}";
  EXPECT_EQ(s.Marshal("json"), json);
  EXPECT_EQ(s.Marshal(""), json);
  // The mask is written to the tree made for the call, not to the record.
  EXPECT_EQ(s.RabbitMQ.Password, "hunter2");
}

TEST(ConfigEmbedding, MarshalBeforeInitReportsFailure) {
  Settings s;
  // to_tree is still an empty function here; Marshal tests it first, since calling it would throw.
  EXPECT_EQ(s.Marshal("json"), "error while decode config struct");
}

}  // namespace
}  // namespace tools::config
