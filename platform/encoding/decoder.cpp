/*
 * Turns single-byte text and UTF-16 into UTF-8 piece by piece. NewDecoder picks the decoder by
 * name; each Decode call returns how many bytes it consumed and how many it wrote, and stops early
 * when output room runs short. Single-byte decoders share tables filled through iconv on first use
 * and keep no state. The UTF-16 decoder remembers byte order and a half-read pair between calls,
 * so each stream needs its own.
 */
#include "platform/encoding/decoder.h"

#include <errno.h>
#include <iconv.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/strings/utf8.h"

namespace platform::encoding {
namespace {

using strings::EncodeRune;
using strings::kReplacementChar;

// The UTF-8 form of each byte of a single-byte character set.
struct ByteTable {
  // Only the first size bytes count; the rest are zero padding that lets the decoder copy a fixed
  // three bytes.
  struct Entry {
    char bytes[3];
    std::uint8_t size;
  };
  std::array<Entry, 256> entries;
};

// RAII for an iconv descriptor.
class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open signals failure with the value -1, not null.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The code point of byte b, or U+FFFD when the set does not define it.
  char32_t Convert(unsigned char b) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    char in[1] = {static_cast<char>(b)};
    char out[8];
    char* inp = in;
    char* outp = out;
    std::size_t in_left = 1, out_left = sizeof(out);
    if (iconv(cd_, &inp, &in_left, &outp, &out_left) == static_cast<std::size_t>(-1) ||
        in_left != 0) {
      return kReplacementChar;
    }
    const std::string_view utf8(out, sizeof(out) - out_left);
    if (utf8.empty()) return kReplacementChar;
    const strings::DecodedRune r = strings::DecodeRune(utf8, 0);
    // One byte must give exactly one character.
    return r.valid() && r.size == utf8.size() ? r.rune : kReplacementChar;
  }

 private:
  const iconv_t cd_;
};

// In CP1251, for example, byte 0xC0 is U+0410, stored as D0 90 with size 2.
ByteTable BuildTable(const char* iconv_name) {
  ByteTable table{};
  Iconv cd(iconv_name);
  if (!cd.ok()) {
    // A C library without this converter: only ASCII can be read.
    std::fprintf(stderr, "platform encoding: iconv cannot convert from %s: %s\n", iconv_name,
                 std::strerror(errno));
  }
  for (unsigned b = 0; b < 256; ++b) {
    // ASCII bypasses iconv, so that half of the table is right even when the converter is
    // unavailable.
    char32_t r = b < 0x80 ? b : cd.ok() ? cd.Convert(static_cast<unsigned char>(b)) : kReplacementChar;
    char buf[strings::kMaxRuneBytes];
    const std::size_t n = EncodeRune(buf, r);  // at most 3 bytes: code points below U+10000
    auto& e = table.entries[b];
    std::memcpy(e.bytes, buf, n < 3 ? n : 3);
    e.size = static_cast<std::uint8_t>(n < 3 ? n : 3);
  }
  return table;
}

class SingleByteDecoder final : public Decoder {
 public:
  explicit SingleByteDecoder(const ByteTable& table) : table_(table) {}

  DecodeResult Decode(std::span<const char> in, std::span<char> out, bool) override {
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    char* dst = out.data();
    std::size_t i = 0, o = 0;
    const std::size_t n = in.size();
    const std::size_t room = out.size();
    // Requires three free bytes even for ASCII, because the copy below always writes three. With
    // room for 4, decoding goes on at o = 1 but stops at o = 2.
    while (i < n && o + 3 <= room) {
      const unsigned char b = src[i++];
      if (b < 0x80) {
        dst[o++] = static_cast<char>(b);
        continue;
      }
      const auto& e = table_.entries[b];
      // Bytes past e.size are overwritten by the next character or lie beyond the returned length.
      std::memcpy(dst + o, e.bytes, 3);
      o += e.size;
    }
    return {i, o};
  }

 private:
  const ByteTable& table_;
};

class Utf16Decoder final : public Decoder {
 public:
  DecodeResult Decode(std::span<const char> in, std::span<char> out, bool final) override {
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 0, o = 0;
    auto unit = [&](std::size_t at) -> char16_t {
      return big_endian_ ? static_cast<char16_t>(src[at] << 8 | src[at + 1])
                         : static_cast<char16_t>(src[at + 1] << 8 | src[at]);
    };
    auto emit = [&](char32_t r) { o += EncodeRune(out.data() + o, r); };
    // One pass can emit twice: U+FFFD for an unpaired high surrogate, then the current unit. With
    // less room than that, nothing is consumed.
    while (out.size() - o >= 2 * strings::kMaxRuneBytes) {
      if (in.size() - i < 2) {
        // A lone byte is left unconsumed, to be passed in again ahead of the next input.
        if (!final) break;
        if (pending_high_) {  // a high surrogate at the very end
          emit(kReplacementChar);
          pending_high_ = false;
        }
        if (i < in.size()) {  // an odd last byte
          emit(kReplacementChar);
          ++i;
        }
        break;
      }
      // Only the first whole unit can be a byte order mark, and it is not output. Without one,
      // big-endian stays in force.
      if (!bom_checked_) {
        bom_checked_ = true;
        if (src[i] == 0xFE && src[i + 1] == 0xFF) {
          i += 2;
          continue;
        }
        if (src[i] == 0xFF && src[i + 1] == 0xFE) {
          big_endian_ = false;
          i += 2;
          continue;
        }
      }
      const char16_t u = unit(i);
      i += 2;
      if (pending_high_) {
        pending_high_ = false;
        if (u >= 0xDC00 && u <= 0xDFFF) {
          // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          emit(0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (u - 0xDC00));
          continue;
        }
        emit(kReplacementChar);  // the high surrogate had no partner
      }
      // Held back rather than emitted, since its partner may arrive in the next call.
      if (u >= 0xD800 && u <= 0xDBFF) {
        pending_high_ = true;
        high_ = u;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        emit(kReplacementChar);
      } else {
        emit(u);
      }
    }
    return {i, o};
  }

 private:
  bool bom_checked_ = false;
  bool big_endian_ = true;
  bool pending_high_ = false;
  char16_t high_ = 0;
};

// The first call builds all four tables, and initialization of the static is thread-safe. They
// live until the program ends, so decoders can hold references to them.
const ByteTable& Table(int which) {
  static const ByteTable tables[] = {BuildTable("CP1251"), BuildTable("KOI8-R"),
                                     BuildTable("CP1252"), BuildTable("MACCYRILLIC")};
  return tables[which];
}

}  // namespace

// Names must match exactly, including case; an unknown one gives null.
std::unique_ptr<Decoder> NewDecoder(std::string_view name) {
  if (name == "utf-16") return std::make_unique<Utf16Decoder>();
  // Must stay in the same order as the tables in Table, since the position is the index. latin_1
  // reads through CP1252, so 0x80 becomes U+20AC.
  static constexpr std::string_view kSingleByte[] = {"windows-1251", "koi8_r", "latin_1",
                                                     "maccyrillic"};
  for (int k = 0; k < 4; ++k) {
    if (name == kSingleByte[k]) return std::make_unique<SingleByteDecoder>(Table(k));
  }
  return nullptr;
}

}  // namespace platform::encoding
