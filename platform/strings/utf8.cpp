/*
 * Decodes, encodes and lower-cases UTF-8. ValidRuneLength alone decides what is valid; DecodeRune
 * relies on its answer and only assembles the bits. ToLowerUnicode decodes each character, maps it
 * through the one shared LowerCaseMap and encodes it again, copying invalid bytes untouched.
 */
#include "platform/strings/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace platform::strings {
namespace {

// The bounds check comes first, so a sequence cut off by the end of s counts as invalid and is not
// read past.
bool Continuation(std::string_view s, std::size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// The C library's case mapping of a UTF-8 locale object, made once. glibc
// builds "C.UTF-8" in and maps every cased letter of Unicode, so no locale
// needs to be installed. Without it (another C library) only ASCII letters
// are mapped.
class LowerCaseMap {
 public:
  // newlocale returns a null locale on failure; Lower and the destructor both test for it.
  LowerCaseMap() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {}
  ~LowerCaseMap() {
    if (locale_ != locale_t{}) freelocale(locale_);
  }
  LowerCaseMap(const LowerCaseMap&) = delete;
  LowerCaseMap& operator=(const LowerCaseMap&) = delete;

  char32_t Lower(char32_t r) const {
    // ASCII is mapped without the locale, so it works even when newlocale failed: 'A' 0x41 + 0x20
    // = 'a' 0x61.
    if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 0x20 : r;
    if (locale_ == locale_t{}) return r;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), locale_));
  }

 private:
  const locale_t locale_;
};

// The static is built on first use, and the language makes that initialization thread-safe.
const LowerCaseMap& CaseMap() {
  static const LowerCaseMap map;
  return map;
}

}  // namespace

std::size_t ValidRuneLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return Continuation(s, i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!Continuation(s, i + 1) || !Continuation(s, i + 2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // U+0800, the first code point that needs three bytes, is E0 A0 80.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    // ED A0 80 would be U+D800, the first surrogate.
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!Continuation(s, i + 1) || !Continuation(s, i + 2) || !Continuation(s, i + 3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    // F4 90 80 80 would be 0x110000.
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

DecodedRune DecodeRune(std::string_view s, std::size_t i) {
  const std::size_t n = ValidRuneLength(s, i);
  // The step through unsigned char keeps a byte such as 0xD0 from being sign-extended into the
  // high bits.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1:
      return {b(0), 1};
    case 2:
      // For D0 AF: (0x10 << 6) | 0x2F = 0x42F, "Я".
      return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3:
      return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    case 4:
      return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F),
              4};
    default:
      // The default value has size 1, so a caller that adds size to its index still moves on.
      return {};
  }
}

std::size_t EncodeRune(char* out, char32_t r) {
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  // Must come before the three-byte branch, which then encodes the replacement character.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  char buf[kMaxRuneBytes];
  out.append(buf, EncodeRune(buf, r));
}

char32_t ToLowerRune(char32_t r) { return CaseMap().Lower(r); }

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const LowerCaseMap& map = CaseMap();
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    // A U+FFFD really present in the text has size 3 and is valid, so it does not enter this
    // branch.
    if (!d.valid()) {
      out += text[i++];
      continue;
    }
    AppendRune(out, map.Lower(d.rune));
    // Advances by the bytes read, not written, as the two can differ: "İ" takes two bytes and its
    // lower case "i" one.
    i += d.size;
  }
  return out;
}

}  // namespace platform::strings
