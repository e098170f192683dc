/*
 * Feeds JSON text to a StreamReader through sources that can limit how many bytes one read gives,
 * and checks that values and errors come out the same wherever the reads split the text. ReadAll
 * runs Next until an error or a clean end and returns the values with that ending; tests that need
 * BeginArray, NextElement or the parsed Value itself build their own reader. The source is
 * declared before its reader, because it must outlive it.
 */
#include "platform/json/stream_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/encode.h"

namespace platform::json {
namespace {

// Reads every value of text, fed `piece` bytes at a time; the values as JSON
// texts, and the error that ended the input (empty at a clean end).
std::pair<std::vector<std::string>, Error> ReadAll(std::string_view text, std::size_t piece) {
  io::StringReader source(text, piece);
  StreamReader reader(source);
  std::vector<std::string> values;
  while (true) {
    auto next = reader.Next(Background());
    if (!next) return {values, next.error()};
    if (!*next) return {values, Error()};
    values.push_back(*Marshal(**next));
  }
}

TEST(StreamReader, ReadsSeveralValuesInAnyPieces) {
  // Closing brackets and quotes end their values by themselves, so "tail" may touch its
  // neighbours; 12 ends only at the space after it, since more digits could come with the next
  // read.
  const std::string text = R"( [{"name":"a","column_type":"string"}]
      ["x",1.5,null] [true,{"k":[]}]"tail"12 34  )";
  const std::vector<std::string> want = {R"([{"name":"a","column_type":"string"}])",
                                         R"(["x",1.5,null])", R"([true,{"k":[]}])",
                                         R"("tail")", "12", "34"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, text.size()}) {
    SCOPED_TRACE(piece);
    auto [values, err] = ReadAll(text, piece);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(values, want);
  }
}

// A number's value does not depend on where the reads split its text: each
// reads as the double nearest to it.
TEST(StreamReader, NumbersReadToTheNearestDoubleInAnyPieces) {
  struct Case {
    std::string_view text;
    double want;
  };
  // The edges of the double range: 2.2250738585072011e-308 lies just under the smallest normal
  // double, 4.9406564584124654e-324 is the smallest above zero and 1.7976931348623157e308 the
  // largest finite one. The 30-digit integer does not fit in 64 bits.
  const Case cases[] = {
      {"-999999998.99966666", -999999998.99966666},
      {"999999998.999999", 999999998.999999},
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"-1.7976931348623157e308", -1.7976931348623157e308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
  };
  for (const auto& c : cases) {
    // Inside an array, so that the number ends with its closing bracket
    // in the piece where it ends.
    std::string text = "[";
    text += c.text;
    text += ']';
    // "[0.1]" has 5 bytes, so it is read in pieces of 1 to 5, the last being the whole text at
    // once.
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
      SCOPED_TRACE(::testing::Message() << c.text << " in pieces of " << piece);
      io::StringReader source(text, piece);
      StreamReader reader(source);
      auto next = reader.Next(Background());
      ASSERT_TRUE(next && *next) << (next ? "end" : next.error().Text());
      EXPECT_EQ((**next).as_array().at(0).to_double(), c.want);
    }
  }
}

TEST(StreamReader, EmptyInputEndsCleanly) {
  auto [values, err] = ReadAll(" \r\n\t", 2);
  EXPECT_FALSE(err);
  EXPECT_TRUE(values.empty());
}

TEST(StreamReader, TruncatedAndMalformedInputFail) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t values_before;
    bool unexpected_eof;
  };
  const Case cases[] = {
      {"cut inside a row", R"([1] [2,"ab)", 1, true},
      {"cut inside a literal", "[1] tru", 1, true},
      {"cut after a comma", R"({"a":1,)", 0, true},
      {"bad character", "[1] [2] }", 2, false},
      {"missing comma", "[1 2]", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 64 bytes is more than the longest text here, so the bad part arrives in the same read as the
    // good values before it; those must still be returned first.
    for (std::size_t piece : {std::size_t{1}, std::size_t{64}}) {
      auto [values, err] = ReadAll(c.text, piece);
      EXPECT_EQ(values.size(), c.values_before);
      ASSERT_TRUE(err);
      EXPECT_EQ(Is(err, io::ErrUnexpectedEOF), c.unexpected_eof) << err.Text();
    }
  }
}

TEST(StreamReader, ReadsAnArrayElementByElement) {
  const std::string text = R"([ {"a":1} , [2,3] ,"x"] ["after"])";
  for (std::size_t piece : {std::size_t{1}, text.size()}) {
    io::StringReader source(text, piece);
    StreamReader reader(source);
    ASSERT_FALSE(reader.BeginArray(Background()));
    std::vector<std::string> got;
    while (true) {
      auto e = reader.NextElement(Background());
      ASSERT_TRUE(e) << e.error().Text();
      if (!*e) break;
      got.push_back(*Marshal(**e));
    }
    EXPECT_EQ(got, (std::vector<std::string>{R"({"a":1})", "[2,3]", R"("x")"}));
    auto after = reader.Next(Background());
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(*Marshal(**after), R"(["after"])");
  }

  io::StringReader empty("[ ]");
  StreamReader empty_reader(empty);
  ASSERT_FALSE(empty_reader.BeginArray(Background()));
  auto none = empty_reader.NextElement(Background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(StreamReader, ArrayErrors) {
  io::StringReader nothing("  ");
  StreamReader r1(nothing);
  EXPECT_TRUE(Is(r1.BeginArray(Background()), io::ErrEOF));

  io::StringReader object(R"({"a":1})");
  StreamReader r2(object);
  EXPECT_TRUE(r2.BeginArray(Background()));

  // The 2 touches the end of the input, yet it counts as an element; only the third call, which
  // finds neither a comma nor a closing bracket, reports the cut.
  io::StringReader cut("[1,2");
  StreamReader r3(cut);
  ASSERT_FALSE(r3.BeginArray(Background()));
  EXPECT_TRUE(r3.NextElement(Background()));
  EXPECT_TRUE(r3.NextElement(Background()));
  auto end = r3.NextElement(Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), io::ErrUnexpectedEOF));

  io::StringReader trailing("[1,]");
  StreamReader r4(trailing);
  ASSERT_FALSE(r4.BeginArray(Background()));
  EXPECT_TRUE(r4.NextElement(Background()));
  EXPECT_FALSE(r4.NextElement(Background()));
}

// Of equal keys the last value counts, in the place of the first; small and
// large objects alike.
TEST(StreamReader, KeepsTheLastOfEqualKeys) {
  // Keys k0 to k19, then k3, k19 and k3 again: k3 must read "z", the last of its three values, and
  // keep its place between k2 and k4.
  std::string large = "{", want = "{";
  for (int i = 0; i < 20; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  large += R"("k3":"x","k19":"y","k3":"z"})";
  for (int i = 0; i < 20; ++i) {
    want += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" +
            (i == 3 ? "\"z\"" : i == 19 ? "\"y\"" : std::to_string(i));
  }
  want += "}";
  auto [values, err] = ReadAll(R"({"a":1,"b":{"c":1,"c":[2]},"a":3,"A":4} )" + large, 5);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(values, (std::vector<std::string>{R"({"a":3,"b":{"c":[2]},"A":4})", want}));
}

// Texts past a megabyte are gathered apart from short ones: escapes, pieces
// and keys across that size, and a long text cut off, all come out whole.
TEST(StreamReader, ReadsLongTexts) {
  // 1.5 MB of JSON text, and what it reads as.
  std::string text, expected;
  // Each line is 27 bytes of JSON text and reads as 20, so the 58255 lines needed here still give
  // about 1.17 million bytes, past a megabyte even after the escapes are resolved.
  while (text.size() < (3u << 20) / 2) {
    text += "line \\\"quoted\\\" caf\\u00e9\\n";
    expected += "line \"quoted\" caf\xc3\xa9\n";
  }
  const std::string body = "\"" + text + "\" {\"" + text + "\":\"" + text + "\"} \"short\"";
  // 4093 shares no factor with the 27-byte line, so the ends of such reads move through the line
  // and also fall inside its escapes.
  for (std::size_t piece : {std::size_t{4093}, body.size()}) {
    SCOPED_TRACE(piece);
    io::StringReader source(body, piece);
    StreamReader reader(source);
    auto first = reader.Next(Background());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->as_string(), expected);
    auto second = reader.Next(Background());
    ASSERT_TRUE(second && *second);
    const Value* member = (*second)->Find(expected);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->as_string(), expected);
    auto third = reader.Next(Background());
    ASSERT_TRUE(third && *third);
    EXPECT_EQ((*third)->as_string(), "short");
  }
  // The opening quote takes one of these bytes, so the last byte of the text is left out: the
  // input stops after the backslash of the final \n escape, with no closing quote.
  io::StringReader cut(std::string_view(body).substr(0, text.size()));
  StreamReader reader(cut);
  auto v = reader.Next(Background());
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), io::ErrUnexpectedEOF));
}

// A source whose second read fails.
class FailingSource final : public io::Reader {
 public:
  Result<std::size_t> Read(const Context&, std::span<char> out) override {
    // The first call has delivered an opening bracket, so this failure comes inside a value and
    // must not turn into io::ErrUnexpectedEOF.
    if (calls_++ > 0) return Fail(Error::New("connection reset"));
    out[0] = '[';
    return 1;
  }

 private:
  int calls_ = 0;
};

TEST(StreamReader, PassesOnTheSourceError) {
  FailingSource source;
  StreamReader reader(source);
  auto v = reader.Next(Background());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "connection reset");
}

}  // namespace
}  // namespace platform::json
