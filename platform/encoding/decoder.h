#pragma once

// Decoders from the character sets that files arrive in to UTF-8:
//
//   "utf-16"        UTF-16; a byte-order mark at the start picks the byte
//                   order and is removed; without one, big-endian. Unpaired
//                   surrogates and an odd last byte become U+FFFD.
//   "windows-1251"  code page 1251
//   "koi8_r"        KOI8-R
//   "latin_1"       code page 1252 (bytes 0x80 to 0x9F are its typographic
//                   characters, not C1 controls)
//   "maccyrillic"   Macintosh Cyrillic
//
// A single-byte set turns every byte into one character, and a byte the set
// does not define into U+FFFD. Its table is built once from the C library's
// iconv; decoding is then a table lookup.
//
// A Decoder is a transform: it is fed the input in pieces and writes UTF-8
// into the caller's buffer, keeping what it needs between calls (the byte
// order, half a character). Not thread-safe; one decoder per stream.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace platform::encoding {

struct DecodeResult {
  std::size_t consumed = 0;  // input bytes used
  std::size_t produced = 0;  // output bytes written
};

class Decoder {
 public:
  // The most output bytes one input byte can produce, with what may be
  // pending from earlier calls; an output of at least this size always
  // makes progress.
  static constexpr std::size_t kMinOutput = 8;

  virtual ~Decoder() = default;

  // Decodes from the front of in into the front of out (out.size() >=
  // kMinOutput) and says how much of each was used. Input that ends inside
  // a character is left unconsumed unless final is true (no more input
  // will come), in which case it is decoded as U+FFFD.
  virtual DecodeResult Decode(std::span<const char> in, std::span<char> out, bool final) = 0;
};

// The decoder of the character set named exactly as in the list above, or
// nullptr for any other name (the empty one and "utf-8" among them): such
// text is taken as UTF-8 as it is.
std::unique_ptr<Decoder> NewDecoder(std::string_view name);

}  // namespace platform::encoding
