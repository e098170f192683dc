/*
 * Runs each input through a fresh decoder twice, once offered whole and once a byte at a time, and
 * expects the same UTF-8 from both. DecodeAll drives the calls with an output of only kMinOutput
 * bytes, so longer text has to come out over several calls. The last test covers names that yield
 * no decoder.
 */
#include "platform/encoding/decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::encoding {
namespace {

// Decodes input through the named decoder, fed max_in bytes at a time into
// an output of the smallest allowed size.
std::string DecodeAll(std::string_view name, std::string_view input, std::size_t max_in = SIZE_MAX) {
  auto decoder = NewDecoder(name);
  EXPECT_NE(decoder, nullptr);
  std::string out;
  char buf[Decoder::kMinOutput];
  std::size_t pos = 0;
  std::size_t window = max_in;  // grows while the decoder waits for more of a character
  for (int guard = 0; guard < 100000; ++guard) {
    const std::size_t avail = std::min(input.size() - pos, window);
    const bool final = pos + avail == input.size();
    const auto r = decoder->Decode(input.substr(pos, avail), buf, final);
    out.append(buf, r.produced);
    pos += r.consumed;
    // Input can be used up by a call that still writes text, so the end is a final call that takes
    // all it was offered and writes nothing.
    if (final && r.consumed == avail && r.produced == 0) return out;
    // With max_in 1, a lone byte of a UTF-16 unit is left unconsumed, so the next call offers it
    // again with one more; progress resets the window.
    window = r.consumed == 0 && r.produced == 0 ? window + max_in : max_in;
  }
  ADD_FAILURE() << "decoder made no progress";
  return out;
}

TEST(Decoder, SingleByteSets) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The literal after \x98 is split because b is a hex digit and would join the escape. Five
  // U+FFFD take 15 bytes, more than one 8-byte output holds.
  const Case cases[] = {
      {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2, \xa8\xb8!", "Привет, Ёё!"},
      {"windows-1251", "a\x98" "b", "a\uFFFDb"},  // 0x98 is not defined
      {"koi8_r", "\xf0\xd2\xc9\xd7\xc5\xd4 \xb3\xa3", "Привет Ёё"},
      {"latin_1", "caf\xe9 \x80 \x93q\x94", "café € “q”"},
      {"latin_1", "\x81\x8d\x8f\x90\x9d", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"maccyrillic", "\x8f\xf0\xe8\xe2\xe5\xf2 \xa2", "Привет Ґ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeAll(c.name, c.input), c.want);
    EXPECT_EQ(DecodeAll(c.name, c.input, 1), c.want);
  }
}

TEST(Decoder, Utf16) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Explicit lengths keep the zero bytes, at which a plain literal would end. The pair D83D DE00
  // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  const Case cases[] = {
      {"big-endian without a mark", std::string("\x04\x1f\x00\x61", 4), "Пa"},
      {"mark picks big-endian", std::string("\xfe\xff\x04\x1f", 4), "П"},
      {"mark picks little-endian", std::string("\xff\xfe\x1f\x04\x61\x00", 6), "Пa"},
      {"mark only at the start", std::string("\x00\x61\xfe\xff", 4), "a\uFEFF"},
      {"surrogate pair", std::string("\xd8\x3d\xde\x00", 4), "😀"},
      {"unpaired high", std::string("\xd8\x3d\x00\x61", 4), "\uFFFDa"},
      {"unpaired low", std::string("\xde\x00\x00\x61", 4), "\uFFFDa"},
      {"high at the end", std::string("\x00\x61\xd8\x3d", 4), "a\uFFFD"},
      {"odd last byte", std::string("\x00\x61\x00", 3), "a\uFFFD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeAll("utf-16", c.input), c.want);
    EXPECT_EQ(DecodeAll("utf-16", c.input, 1), c.want);
  }
}

TEST(Decoder, OtherNamesMeanNoDecoding) {
  for (const char* name : {"", "utf-8", "UTF-8", "cp1251", "Windows-1251", "koi8-r", "latin-1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(NewDecoder(name), nullptr);
  }
}

}  // namespace
}  // namespace platform::encoding
