#include "platform/encoding/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::encoding {
namespace {

const Context kCtx = Background();

// Reads r to its end with outputs of out_size bytes; a 0 ends the reading.
std::string ReadInSpans(io::Reader& r, std::size_t out_size) {
  std::string got;
  std::string buf(out_size, '\0');
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto n = r.Read(kCtx, std::span<char>(buf.data(), buf.size()));
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return got;
    EXPECT_LE(*n, out_size);
    got.append(buf.data(), *n);
  }
  ADD_FAILURE() << "no end";
  return got;
}

// Every output size, the tiny ones below a decoder's minimum included, and
// every input piece size yield the whole text: a 0 comes only at the end.
TEST(DecodingReader, AnyOutputSizeReadsEverything) {
  struct Case {
    const char* charset;
    std::string input;
    std::string want;
  };
  std::string cp1251, koi8, latin, mac, utf16le, want_cyr, want_latin;
  for (int i = 0; i < 300; ++i) {
    cp1251 += "\xcf\xf0\xe8\xe2\xe5\xf2;\n";  // "Привет;\n"
    koi8 += "\xf0\xd2\xc9\xd7\xc5\xd4;\n";
    mac += "\x8f\xf0\xe8\xe2\xe5\xf2;\n";
    want_cyr += "Привет;\n";
    latin += "caf\xe9 \x80\n";
    want_latin += "café €\n";
    utf16le += std::string("\x1f\x04\x40\x04;\x00\n\x00\x3d\xd8\x00\xde", 12);  // "Пр;\n😀"
  }
  std::string want16;
  for (int i = 0; i < 300; ++i) want16 += "Пр;\n😀";
  const Case cases[] = {
      {"windows-1251", cp1251, want_cyr},
      {"koi8_r", koi8, want_cyr},
      {"maccyrillic", mac, want_cyr},
      {"latin_1", latin, want_latin},
      {"utf-16", "\xff\xfe" + utf16le, want16},
  };
  for (const Case& c : cases) {
    for (std::size_t out_size : {1, 2, 3, 5, 7, 8, 9, 4096}) {
      for (std::size_t piece : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
        SCOPED_TRACE(std::string(c.charset) + " out " + std::to_string(out_size) + " piece " +
                     std::to_string(piece));
        io::StringReader inner(c.input, piece);
        auto reader = NewDecodingReader(inner, c.charset);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(ReadInSpans(*reader, out_size), c.want);
        char one;
        EXPECT_EQ(reader->Read(kCtx, std::span<char>(&one, 1)), std::size_t{0});  // the end repeats
      }
    }
  }
}

// A read into no room returns 0 and changes nothing: the text after it
// still arrives whole.
TEST(DecodingReader, EmptyOutputIsHarmless) {
  const std::string text = "\xcf\xf0\xe8\xe2\xe5\xf2";
  io::StringReader inner(text, 2);
  auto reader = NewDecodingReader(inner, "windows-1251");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Read(kCtx, {}), std::size_t{0});
  char two[2];
  ASSERT_EQ(reader->Read(kCtx, two), std::size_t{2});  // "П", from the spill
  EXPECT_EQ(reader->Read(kCtx, {}), std::size_t{0});
  EXPECT_EQ(std::string(two, 2) + ReadInSpans(*reader, 64), "Привет");
}

TEST(DecodingReader, InnerFailurePassesThrough) {
  struct Failing final : io::Reader {
    Result<std::size_t> Read(const Context&, std::span<char>) override {
      return Fail(Error::New("connection reset"));
    }
  } failing;
  // Straight into the output, and through the spill buffer.
  for (std::size_t size : {std::size_t{64}, std::size_t{1}}) {
    SCOPED_TRACE(size);
    auto reader = NewDecodingReader(failing, "koi8_r");
    char buf[64];
    auto n = reader->Read(kCtx, std::span<char>(buf, size));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Text(), "connection reset");
  }
}

}  // namespace
}  // namespace platform::encoding
