#include "platform/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json/internal/utf8.h"

namespace platform::json {

bool IsUnsupportedValue(const Error& err) { return As<UnsupportedValueError>(err) != nullptr; }

namespace {

Error UnsupportedValue(double v) {
  const char* text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Error::WithPayload(std::string("json: unsupported value: ") + text,
                            UnsupportedValueError{});
}

constexpr char kHex[] = "0123456789abcdef";

constexpr bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = NeedsEscape(static_cast<unsigned char>(c));
  return t;
}();

#if defined(__SSE2__)
// The bits of the bytes of v that NeedsEscape.
unsigned EscapeMask(__m128i v) {
  __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // signed: also every byte from 0x80
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The index of the first byte from i that NeedsEscape, or s.size(). Texts
// are mostly plain ASCII: 16 bytes are checked at a time.
std::size_t SkipPlain(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  while (i + 16 <= s.size()) {
    const unsigned mask = EscapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < s.size() && !kNeedsEscape[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

namespace {

#if defined(__SSE2__)
// Whether 16 bytes can be loaded from p without leaving p's memory page:
// then the end of a short text is checked with one vector load, although the
// bytes after the text are not its own (they are ignored). The sanitizers
// would report those bytes, so their builds take the byte-wise path.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define R7_JSON_OVERREAD 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define R7_JSON_OVERREAD 0
#endif
#endif
#ifndef R7_JSON_OVERREAD
#define R7_JSON_OVERREAD 1
#endif

bool CanLoad16(const char* p) {
  return R7_JSON_OVERREAD && (reinterpret_cast<std::uintptr_t>(p) & 4095) <= 4096 - 16;
}

#endif

// Copies s to p when none of its bytes needs an escape (two-byte UTF-8
// characters pass as they are); false otherwise, with p's bytes then
// unspecified. p has room for s.size() + 15 bytes: the copy goes 16 bytes at
// a time and may write up to 15 bytes past s.size().
bool CopyPlain(char* p, std::string_view s) {
  const char* src = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= 16 || CanLoad16(src + i)) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
      const std::size_t len = std::min<std::size_t>(16, n - i);
      unsigned mask = EscapeMask(v);
      if (len < 16) mask &= (1u << len) - 1;
      if (mask == 0) {
        i += len;
        continue;
      }
      i += static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    const auto c = static_cast<unsigned char>(src[i]);
    if (!kNeedsEscape[c]) {
      p[i] = src[i];
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (static_cast<unsigned char>(src[i + 1]) & 0xC0) == 0x80) {
      p[i] = src[i];
      p[i + 1] = src[i + 1];
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

namespace {

// AppendQuoted's way for a text with bytes to escape; i is the first of them.
void AppendQuotedEscaping(std::string* out, std::string_view s, std::size_t i) {
  out->push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  while (i < s.size()) {
    // ASCII runs are skipped in blocks; non-ASCII characters (whole words of
    // Cyrillic, say) are checked here one by one.
    if (static_cast<unsigned char>(s[i]) < 0x80 && (i = SkipPlain(s, i)) == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Two-byte characters (Latin, Cyrillic, Greek) without the call.
      if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() &&
          (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      std::size_t n = internal::Utf8Length(s, i);
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out->append(s.substr(start, i - start));
        out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
        continue;
      }
      if (n > 0) {
        i += n;
        continue;
      }
      out->append(s.substr(start, i - start));
      out->append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    out->append(s.substr(start, i - start));
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->append("\\u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
    }
    ++i;
    start = i;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

}  // namespace

void AppendQuotedAfter(std::string* out, std::string_view raw, std::string_view s) {
  // Plain text, the common case, goes out in one copy, with raw before it;
  // the room asked for has 16 bytes to spare for the copy's vector stores,
  // and nothing is zero-filled first.
  const std::size_t at = out->size();
  std::size_t plain_end = 0;
  out->resize_and_overwrite(at + raw.size() + s.size() + 2 + 16, [&](char* buf, std::size_t) {
    char* p = buf + at;
    // raw is often the empty view, whose data() is null: memcpy must not
    // see it even for no bytes.
    if (!raw.empty()) std::memcpy(p, raw.data(), raw.size());
    p += raw.size();
    *p++ = '"';
    if (!CopyPlain(p, s)) return at;
    p += s.size();
    *p++ = '"';
    plain_end = static_cast<std::size_t>(p - buf);
    return plain_end;
  });
  if (plain_end != 0) return;
  out->append(raw);
  AppendQuotedEscaping(out, s, SkipPlain(s, 0));
}

void AppendQuoted(std::string* out, std::string_view s) { AppendQuotedAfter(out, {}, s); }

namespace {

// The shortest decimal digits of |v| that read back to v at the given width,
// and the decimal exponent of the first digit: |v| = d.ddd × 10^exp.
struct ShortestDigits {
  char digits[32];
  int count = 0;
  int exp = 0;
};

ShortestDigits Shortest(double v, int bits) {
  char buf[64];
  const double abs = std::fabs(v);
  const std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(abs),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, abs, std::chars_format::scientific);
  // "d[.ddd]e±xx"
  ShortestDigits d;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, d.exp);
  return d;
}

}  // namespace

bool AppendDouble(std::string* out, double v, int bits) {
  if (!std::isfinite(v)) return false;
  if (std::signbit(v)) out->push_back('-');
  const double abs = std::fabs(v);
  if (abs == 0) {
    out->push_back('0');
    return true;
  }
  const bool exponent = bits == 32
                            ? (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)
                            : (abs < 1e-6 || abs >= 1e21);
  const ShortestDigits d = Shortest(abs, bits);
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  if (exponent) {
    // d[.ddd]e±x: the exponent without leading zeros (1e+21, 1e-7).
    out->push_back(digits[0]);
    if (digits.size() > 1) {
      out->push_back('.');
      out->append(digits.substr(1));
    }
    out->push_back('e');
    out->push_back(d.exp < 0 ? '-' : '+');
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, d.exp < 0 ? -d.exp : d.exp);
    out->append(buf, r.ptr);
    return true;
  }
  // Plain notation from the same digits, padded with zeros: the digits say
  // all that is known about the value, the zeros only place them.
  const int count = d.count;
  if (d.exp < 0) {
    out->append("0.");
    out->append(static_cast<std::size_t>(-d.exp - 1), '0');
    out->append(digits);
  } else if (d.exp >= count - 1) {
    out->append(digits);
    out->append(static_cast<std::size_t>(d.exp - (count - 1)), '0');
  } else {
    out->append(digits.substr(0, static_cast<std::size_t>(d.exp) + 1));
    out->push_back('.');
    out->append(digits.substr(static_cast<std::size_t>(d.exp) + 1));
  }
  return true;
}

void Writer::BeginObject() {
  BeforeValue();
  out_->push_back('{');
  first_.push_back(true);
}

void Writer::EndObject() {
  out_->push_back('}');
  first_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_->push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_->push_back(']');
  first_.pop_back();
}

void Writer::Key(std::string_view name) {
  BeforeValue();
  AppendQuoted(out_, name);
  out_->push_back(':');
  after_key_ = true;
}

void Writer::StringMember(std::string_view name, std::string_view text) {
  BeforeValue();
  // Both texts are copied straight into the output when neither needs an
  // escape (the usual case); otherwise they are written again the long way.
  // The room asked for has 16 bytes to spare for the copy's vector stores;
  // nothing is zero-filled first.
  const std::size_t at = out_->size();
  bool plain = false;
  out_->resize_and_overwrite(at + name.size() + text.size() + 5 + 16, [&](char* buf, std::size_t) {
    char* p = buf + at;
    *p++ = '"';
    if (!CopyPlain(p, name)) return at;
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    *p++ = '"';
    if (!CopyPlain(p, text)) return at;
    p += text.size();
    *p++ = '"';
    plain = true;
    return static_cast<std::size_t>(p - buf);
  });
  if (plain) return;
  AppendQuoted(out_, name);
  out_->push_back(':');
  AppendQuoted(out_, text);
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::Double(double v) {
  BeforeValue();
  if (!AppendDouble(out_, v)) {
    if (!err_) err_ = UnsupportedValue(v);
    out_->append("null");  // keep the text well-formed; the caller sees err_
  }
}

void Writer::Float(float v) {
  BeforeValue();
  if (!AppendDouble(out_, v, 32)) {
    if (!err_) err_ = UnsupportedValue(v);
    out_->append("null");
  }
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_->append(v ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  out_->append("null");
}

void Writer::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

Writer::Mark Writer::Position() const {
  return Mark{out_->size(), first_.size(), !first_.empty() && first_.back(), after_key_, err_};
}

void Writer::Rewind(const Mark& mark) {
  out_->resize(mark.size);
  first_.resize(mark.depth);
  if (!first_.empty()) first_.back() = mark.first;
  after_key_ = mark.after_key;
  err_ = mark.err;
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_->append(json);
}

}  // namespace platform::json
