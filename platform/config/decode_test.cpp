/*
 * Pins down which configuration values convert to which field types, and the exact wording of the
 * errors. The Decode tests call the scalar converters directly, while the Record tests go through
 * ToTree and Decode on two small nested records. Together they fix the behaviour at the edges:
 * range limits, empty texts, missing fields and the key path named in a nested failure.
 */
#include "platform/config/decode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/json/encode.h"
#include "platform/config/record.h"
#include "platform/json/value.h"

namespace platform::config {
namespace {

TEST(Decode, IntegersAcceptNumbersTextsAndFractions) {
  struct Case {
    std::string_view name;
    Value input;
    int bits;
    bool is_signed;
    std::optional<std::int64_t> want;  // nullopt: rejected
  };
  // Widths and signs are chosen around the limits: 4294967295 is 2^32 - 1 and fits uint32, while
  // 4294967296 does not. The two oversized texts fail at different points: 9223372036854775808 is
  // 2^63, which parses into the magnitude and then exceeds the int64 limit, while the 23-digit
  // text already overflows during parsing.
  const Case cases[] = {
      {"int", Value(7000), 32, false, 7000},
      {"text", Value("8080"), 32, false, 8080},
      {"signed text", Value("-12"), 64, true, -12},
      {"plus sign", Value("+5"), 32, true, 5},
      {"empty text is zero", Value(""), 32, false, 0},
      {"fraction dropped", Value(7000.9), 32, false, 7000},
      {"negative fraction dropped", Value(-3.7), 64, true, -3},
      {"uint32 max", Value(std::int64_t{4294967295}), 32, false, 4294967295},
      {"int64 min as text", Value("-9223372036854775808"), 64, true,
       std::numeric_limits<std::int64_t>::min()},
      {"letters", Value("abc"), 32, false, std::nullopt},
      {"trailing blank", Value("80 "), 32, false, std::nullopt},
      {"text with fraction", Value("1.5"), 32, false, std::nullopt},
      {"uint32 overflow", Value(std::int64_t{4294967296}), 32, false, std::nullopt},
      {"negative for unsigned", Value(-1), 32, false, std::nullopt},
      {"negative text for unsigned", Value("-1"), 64, false, std::nullopt},
      {"int64 overflow text", Value("9223372036854775808"), 64, true, std::nullopt},
      {"huge text", Value("99999999999999999999999"), 64, false, std::nullopt},
      {"huge float", Value(1e30), 64, false, std::nullopt},
      {"nan", Value(std::nan("")), 64, true, std::nullopt},
      {"bool is not a number", Value(true), 32, false, std::nullopt},
      {"list", Value(Array{Value(1)}), 32, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the decoder fails, so one comparison covers both accepted and rejected
    // cases.
    std::optional<std::int64_t> got;
    if (c.is_signed) {
      if (auto r = DecodeInt(c.input, "k", c.bits)) got = *r;
    } else {
      // The cast keeps one result type for both decoders; the unsigned values expected here all
      // fit int64.
      if (auto r = DecodeUint(c.input, "k", c.bits)) got = static_cast<std::int64_t>(*r);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Decode, BooleansAcceptTheListedSpellingsOnly) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(DecodeBool(Value(std::string(t)), "k"), true) << t;
  }
  for (std::string_view f : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(DecodeBool(Value(std::string(f)), "k"), false) << f;
  }
  // "tRUE" shows that the spellings are a fixed list and not a comparison without case. The number
  // 1 is refused although the text "1" is accepted.
  for (const Value& bad : {Value("yes"), Value("on"), Value("tRUE"), Value(1), Value(Object{})}) {
    EXPECT_FALSE(DecodeBool(bad, "k").has_value());
  }
  EXPECT_EQ(DecodeBool(Value(true), "k"), true);
}

TEST(Decode, ScalarsBecomeText) {
  EXPECT_EQ(DecodeText(Value("a b"), "k"), "a b");
  EXPECT_EQ(DecodeText(Value(5672), "k"), "5672");
  // The uint64 maximum lies above the int64 range, so this fails if the value passes through a
  // signed integer on the way to text.
  EXPECT_EQ(DecodeText(Value(std::uint64_t{18446744073709551615u}), "k"), "18446744073709551615");
  EXPECT_EQ(DecodeText(Value(1.5), "k"), "1.5");
  EXPECT_EQ(DecodeText(Value(true), "k"), "1");
  EXPECT_EQ(DecodeText(Value(false), "k"), "0");
  EXPECT_FALSE(DecodeText(Value(Array{}), "k").has_value());
}

TEST(Decode, ErrorsNameKeyAndValue) {
  EXPECT_EQ(DecodeUint(Value("abc"), "http.port", 32).error().Text(),
            R"(cannot parse 'http.port' as uint32: "abc" is not a number)");
  EXPECT_EQ(DecodeUint(Value(-1), "http.port", 32).error().Text(),
            "cannot parse 'http.port' as uint32: -1 is out of range");
  EXPECT_EQ(DecodeBool(Value("yes"), "log.with_response").error().Text(),
            R"(cannot parse 'log.with_response' as bool: "yes" is not a boolean)");
  // The message gives only the kind; the text itself must not appear in it.
  EXPECT_EQ(ExpectTree(Value("secret"), "rabbit_mq").Text(), "'rabbit_mq' expected a map, got a text");
}

// The names given to Field are the keys in the tree and in error messages, and need not match the
// members' spelling.
struct Inner {
  std::string Host;
  std::uint32_t Port = 0;
  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("host", &Inner::Host), Field("port", &Inner::Port));
  }
};

// Covers an atomic, a boolean, a signed integer and a nested record. The atomic makes the type
// impossible to copy, so Decode has to fill the caller's object in place.
struct Outer {
  std::atomic<std::uint64_t> ID{0};
  bool Flag = false;
  std::int64_t Count = 0;
  Inner Http;
  static constexpr auto ConfigFields() {
    return std::make_tuple(Field("ID", &Outer::ID), Field("flag", &Outer::Flag),
                           Field("count", &Outer::Count), Field("http", &Outer::Http));
  }
};

TEST(Record, ToTreeFollowsTheDeclaration) {
  Outer o;
  o.ID = 9;
  o.Http.Host = "h";
  o.Http.Port = 80;
  // Keys come out in the order of ConfigFields rather than sorted, since sorting would put count
  // before flag. Fields never assigned are written with their defaults.
  EXPECT_EQ(*json::Marshal(ToTree(o)),
            R"({"ID":9,"flag":false,"count":0,"http":{"host":"h","port":80}})");
}

TEST(Record, DecodeMatchesNamesWithoutCaseAndKeepsMissingFields) {
  Outer o;
  // Values set before decoding act as defaults. Host is missing from the tree and count is null
  // there, and both must keep what is set here.
  o.Http.Host = "default";
  o.Count = 3;
  // The keys differ in case from the declared names, the numbers arrive as a text and as a
  // fraction, and the undeclared keys "extra" and "unknown" must be ignored without an error.
  const Value tree = *json::Parse(
      R"({"id":"42","FLAG":"t","HTTP":{"Port":7001.0,"extra":1},"count":null,"unknown":[1]})");
  ASSERT_TRUE(Decode(tree, o).Ok());
  EXPECT_EQ(o.ID.load(), 42u);
  EXPECT_TRUE(o.Flag);
  EXPECT_EQ(o.Count, 3);
  EXPECT_EQ(o.Http.Host, "default");
  EXPECT_EQ(o.Http.Port, 7001u);
}

TEST(Record, DecodeFailsNamingTheNestedKey) {
  Outer o;
  // The error names the full path, http.port, and not just the inner key.
  EXPECT_EQ(Decode(*json::Parse(R"({"http":{"port":"abc"}})"), o).Text(),
            R"(cannot parse 'http.port' as uint32: "abc" is not a number)");
  // A scalar in place of a nested record is refused by kind, without showing the 7.
  EXPECT_EQ(Decode(*json::Parse(R"({"http":7})"), o).Text(), "'http' expected a map, got a number");
}

}  // namespace
}  // namespace platform::config
