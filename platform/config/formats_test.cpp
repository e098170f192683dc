/*
 * Runs every parser through ParseConfig. One table holds the same settings in each format and is
 * decoded into one struct; another holds broken documents and checks how the error begins and that
 * the secret is absent from it. The remaining tests pin alias expansion, unknown names, YAML
 * scalar typing and empty input.
 */
#include "platform/config/formats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/config/record.h"
#include "platform/json/encode.h"

namespace platform::config {
namespace {

struct HttpSection {
  std::string Host;
  std::uint32_t Port = 0;
  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("host", &HttpSection::Host), Field("port", &HttpSection::Port));
  }
};
struct LogSection {
  bool WithResponse = false;
  static constexpr auto ConfigFields() { return std::make_tuple(Field("with_response", &LogSection::WithResponse)); }
};
// ConfigFields pairs each key with a member, and a member that is itself such a struct takes the
// nested map: `http.port` lands in Http.Port. The keys must match the fixtures.
struct Settings {
  std::uint64_t DiscoveryID = 0;
  HttpSection Http;
  LogSection Log;
  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("DiscoveryID", &Settings::DiscoveryID), Field("http", &Settings::Http),
                           Field("log", &Settings::Log));
  }
};

// Only views: both members must point at text that outlives the fixture, as the string literals
// below do.
struct Fixture {
  std::string_view format, content;
};

// The same settings in every format: DiscoveryID 12, http.host
// files.example, http.port 7000, log.with_response true.
const Fixture kValid[] = {
    {"json", R"({"DiscoveryID": 12, "http": {"host": "files.example", "port": 7000}, "log": {"with_response": true}})"},
    {"yaml", "DiscoveryID: 12\nhttp:\n  host: files.example\n  port: 7000\nlog:\n  with_response: true\n"},
    {"yml", "# comment\nDiscoveryID: 12\nhttp: {host: 'files.example', port: '7000'}\nlog:\n  with_response: True\n"},
    {"toml", "DiscoveryID = 12\n[http]\nhost = \"files.example\"\nport = 7000\n[log]\nwith_response = true\n"},
    {"ini", "DiscoveryID = 12\n[http]\nhost = files.example\nport = 7000 ; comment\n\n[log]\nwith_response = true\n"},
    {"properties", "# comment\nDiscoveryID=12\nhttp.host = files.\\\n    example\nhttp.port: 7000\nlog.with_response true\n"},
    {"props", "! comment\r\nDiscoveryID = 12\r\nhttp.host=files.ex\\u0061mple\r\nhttp.port=7000\r\nlog.with_response=T\r\n"},
    {"prop", "DiscoveryID 12\nhttp.host files.example\nhttp.port 7000\nlog.with_response 1\n"},
    {"env", "# comment\nexport DiscoveryID=12\nhttp.host=\"files.example\"\nhttp.port=7000 # trailing\nlog.with_response='true'\n"},
    {"dotenv", "DiscoveryID=12\n\nhttp.host = files.example\nhttp.port=7000\nlog.with_response=true\n"},
    {"hcl", "DiscoveryID = 12\nhttp {\n  host = \"files.example\" // comment\n  port = 7000\n}\n/* block\n comment */\nlog { with_response = true }\n"},
    {"tfvars", "# comment\nDiscoveryID = 12\nhttp = { host = \"files.example\", port = 7000 }\n\"log\" {\n  with_response = true\n}\n"},
};

TEST(ParseConfig, EveryFormatGivesTheSameSettings) {
  for (const auto& f : kValid) {
    SCOPED_TRACE(f.format);
    Result<Value> tree = ParseConfig(f.format, f.content);
    ASSERT_TRUE(tree.has_value()) << tree.error().Text();
    // A fresh value per format. Its defaults (0, empty, 0, false) all differ from the expected
    // settings, so a key that a parser drops cannot pass unnoticed.
    Settings s;
    // Trees are not compared directly, because the text formats yield "7000" where JSON yields
    // 7000; Decode evens this out, and likewise accepts `T` and `1` for the boolean.
    ASSERT_TRUE(Decode(*tree, s).Ok());
    EXPECT_EQ(s.DiscoveryID, 12u);
    EXPECT_EQ(s.Http.Host, "files.example");
    EXPECT_EQ(s.Http.Port, 7000u);
    EXPECT_TRUE(s.Log.WithResponse);
  }
}

TEST(ParseConfig, InvalidContentIsAParseErrorWithoutTheFileText) {
  // Each document also holds a secret that must not reach the message.
  const Fixture cases[] = {
      {"json", R"({"password": "s3cr3t", "http": {"port": 7000})"},
      {"json", R"(["s3cr3t"])"},
      {"yaml", "password: s3cr3t\nhttp:\n  port: [7000\n"},
      {"yml", "- s3cr3t\n"},
      {"toml", "password = \"s3cr3t\"\n[http\nport = 7000\n"},
      {"ini", "password = s3cr3t\n[http\nport = 7000\n"},
      {"properties", "password=s3cr3t\nhttp.port=\\u00G0\n"},
      {"env", "password=s3cr3t\nhttp.port 7000\n"},
      {"dotenv", "password=\"s3cr3t\n"},
      {"hcl", "password = \"s3cr3t\"\nhttp {\n  port = \n}\n"},
      {"tfvars", "password = \"s3cr3t\"\nhttp = { port = 7000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Result<Value> tree = ParseConfig(c.format, c.content);
    ASSERT_FALSE(tree.has_value());
    const std::string text = tree.error().Text();
    EXPECT_TRUE(text.starts_with("While parsing config: ")) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  }
}

// Aliases that name aliases: a few hundred bytes that would expand to
// billions of nodes, or to gigabytes of one repeated text.
TEST(ParseConfig, YamlAliasBombIsAParseError) {
  std::string nodes = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string text = "a: &a \"" + std::string(1 << 20, 'x') + "\"\n";
  // Ten levels, b to k, each naming the previous one ten times. In the first document a has 10
  // leaves, b 100, and k would have 10^11; in the second a single 1 MiB text grows by the same
  // factor of ten per level.
  for (char c = 'b'; c <= 'k'; ++c) {
    const char prev = static_cast<char>(c - 1);
    const std::string refs =
        fmt::format("[*{0}, *{0}, *{0}, *{0}, *{0}, *{0}, *{0}, *{0}, *{0}, *{0}]", prev);
    nodes += fmt::format("{}: &{} {}\n", c, c, refs);
    text += fmt::format("{}: &{} {}\n", c, c, refs);
  }
  for (const std::string& doc : {nodes, text}) {
    Result<Value> tree = ParseConfig("yaml", doc);
    ASSERT_FALSE(tree.has_value());
    EXPECT_TRUE(tree.error().Text().starts_with("While parsing config: yaml: the document expands"))
        << tree.error().Text();
  }
}

TEST(ParseConfig, UnknownFormatIsUnsupported) {
  EXPECT_EQ(ParseConfig("txt", "a=1").error().Text(), R"(Unsupported Config Type "txt")");
  EXPECT_EQ(ParseConfig("", "a=1").error().Text(), R"(Unsupported Config Type "")");
  // The content is a valid JSON map, so only the capital letters of the name cause the failure.
  EXPECT_EQ(ParseConfig("JSON", "{}").error().Text(), R"(Unsupported Config Type "JSON")");
}

TEST(ParseConfig, YamlScalarsKeepTheirTextWhereATypeWouldLoseIt) {
  const Value tree = *ParseConfig("yaml", "a: 0123\nb: '7'\nc: 7\nd: 1.5\ne:\nf: ~\ng: yes\nh: -4\n");
  // Comparing JSON text makes the types visible: "7" in quotes is a text, 7 a number.
  EXPECT_EQ(*json::Marshal(tree), R"({"a":"0123","b":"7","c":7,"d":1.5,"e":null,"f":null,"g":"yes","h":-4})");
}

// Plain scalars with a point or an exponent are floats; near misses stay text.
TEST(ParseConfig, YamlFloatForms) {
  const Value tree = *ParseConfig(
      "yaml", "a: .5\nb: 5.\nc: 1e3\nd: -2.5E-3\ne: +.25\nf: 1.e\ng: e5\nh: 1e\ni: .\nj: 1.2.3\n");
  // `5.` and `1e3` print as 5 and 1000, so for these two the output shows the value but not that
  // it is a float.
  EXPECT_EQ(
      *json::Marshal(tree),
      R"({"a":0.5,"b":5,"c":1000,"d":-0.0025,"e":0.25,"f":"1.e","g":"e5","h":"1e","i":".","j":"1.2.3"})");
}

TEST(ParseConfig, EmptyDocumentsAreEmptyMaps) {
  // json is left out: an empty text is not a JSON document.
  for (std::string_view format : {"yaml", "toml", "ini", "properties", "env", "hcl"}) {
    SCOPED_TRACE(format);
    Result<Value> tree = ParseConfig(format, "");
    ASSERT_TRUE(tree.has_value());
    EXPECT_TRUE(tree->as_object().empty());
  }
}

}  // namespace
}  // namespace platform::config
