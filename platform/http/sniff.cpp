/*
 * Guesses a MIME type from the first bytes of a body. DetectContentType cuts the input to a fixed
 * prefix and tries a constant table of signatures in order, where the first match decides the
 * type. Each table row names the comparison it needs, and Matches dispatches on that. When no row
 * fits, a scan for control bytes chooses between generic binary and UTF-8 plain text, so there is
 * always an answer. Nothing is allocated or modified.
 */
#include "platform/http/sniff.h"

#include <cstdint>
#include <initializer_list>

namespace platform::http {

namespace {

using namespace std::string_view_literals;

// Bounds the work per call, and also what can be recognised: an MP4 whose first box is longer than
// this fails the size check in MatchesMp4.
constexpr std::size_t kSniffLen = 512;

bool IsWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// The result is a view into the same buffer. Input that is all white space gives an empty view,
// because substr accepts an offset equal to the size.
std::string_view SkipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// A binary data byte of the standard: a control byte that text does not use.
bool IsBinaryByte(unsigned char b) {
  // The gaps are deliberate: tab, line feed, form feed, carriage return and escape (0x1B) count as
  // text. So do bytes from 0x80 up, which lets UTF-8 through.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

enum class Match {
  kExact,   // data begins with pattern
  kMasked,  // data & mask begins with pattern
  kHtml,    // pattern without regard to letter case, then a space or ">"
  kMp4,     // an ISO base media file whose brands name mp4
};

// Patterns and masks that contain a zero byte need the sv suffix in the table; a plain literal
// would convert to a view that ends at the first zero.
struct Signature {
  Match match;
  std::string_view pattern;
  // Must be at least as long as pattern, since MatchesMasked indexes both together. Where a mask
  // byte is zero the pattern byte must be zero too, or the row can never match.
  std::string_view mask;  // kMasked only
  bool skip_whitespace;   // leading white space is ignored
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// In the order the standard checks them.
constexpr Signature kSignatures[] = {
    {Match::kHtml, "<!DOCTYPE HTML", {}, true, kHtml},
    {Match::kHtml, "<HTML", {}, true, kHtml},
    {Match::kHtml, "<HEAD", {}, true, kHtml},
    {Match::kHtml, "<SCRIPT", {}, true, kHtml},
    {Match::kHtml, "<IFRAME", {}, true, kHtml},
    {Match::kHtml, "<H1", {}, true, kHtml},
    {Match::kHtml, "<DIV", {}, true, kHtml},
    {Match::kHtml, "<FONT", {}, true, kHtml},
    {Match::kHtml, "<TABLE", {}, true, kHtml},
    {Match::kHtml, "<A", {}, true, kHtml},
    {Match::kHtml, "<STYLE", {}, true, kHtml},
    {Match::kHtml, "<TITLE", {}, true, kHtml},
    {Match::kHtml, "<B", {}, true, kHtml},
    {Match::kHtml, "<BODY", {}, true, kHtml},
    {Match::kHtml, "<BR", {}, true, kHtml},
    {Match::kHtml, "<P", {}, true, kHtml},
    {Match::kHtml, "<!--", {}, true, kHtml},
    {Match::kMasked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {Match::kExact, "%PDF-", {}, false, "application/pdf"},
    {Match::kExact, "%!PS-Adobe-", {}, false, "application/postscript"},
    // Byte order marks.
    {Match::kMasked, "\xFE\xFF", "\xFF\xFF", false, "text/plain; charset=utf-16be"},
    {Match::kMasked, "\xFF\xFE", "\xFF\xFF", false, "text/plain; charset=utf-16le"},
    {Match::kMasked, "\xEF\xBB\xBF", "\xFF\xFF\xFF", false, "text/plain; charset=utf-8"},
    // Images.
    {Match::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Match::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Match::kExact, "BM", {}, false, "image/bmp"},
    {Match::kExact, "GIF87a", {}, false, "image/gif"},
    {Match::kExact, "GIF89a", {}, false, "image/gif"},
    {Match::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Match::kExact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {Match::kExact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    // Audio and video.
    {Match::kMasked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Match::kMasked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {Match::kMasked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
    {Match::kMasked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
     "audio/midi"},
    {Match::kMasked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Match::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {Match::kMp4, {}, {}, false, "video/mp4"},
    {Match::kExact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    // Fonts. Embedded OpenType has "LP" at offset 34.
    {Match::kMasked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Match::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Match::kExact, "OTTO", {}, false, "font/otf"},
    {Match::kExact, "ttcf", {}, false, "font/collection"},
    {Match::kExact, "wOFF", {}, false, "font/woff"},
    {Match::kExact, "wOF2", {}, false, "font/woff2"},
    // Archives.
    {Match::kExact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {Match::kExact, "PK\x03\x04", {}, false, "application/zip"},
    {Match::kExact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Match::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Match::kExact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
};

bool MatchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((data[i] & mask[i]) != pattern[i]) return false;
  }
  return true;
}

// One byte beyond the pattern is required, so a bare "<B" at the end of the data fails. "<b>"
// matches "<B", while "<body>" does not, because "o" follows, and is left for the "<BODY" row.
bool MatchesHtml(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char p = pattern[i];
    char d = data[i];
    // Upper-case letters of the pattern match either case.
    if (p >= 'A' && p <= 'Z') d = static_cast<char>(d & 0xDF);
    if (d != p) return false;
  }
  char after = data[pattern.size()];
  return after == ' ' || after == '>';
}

// Needs at least four bytes. The casts through unsigned char stop bytes from 0x80 up being
// sign-extended into the higher bits.
std::uint32_t BigEndian32(std::string_view b) {
  return (std::uint32_t(static_cast<unsigned char>(b[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(b[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(b[3]));
}

bool MatchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = BigEndian32(data);
  // The whole box must lie inside the data, which keeps the loop below in bounds. A size of zero
  // passes here, but the loop then never runs and the result is false.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box_size of 24, brands are read at 8, 16 and 20.
  for (std::size_t at = 8; at + 3 <= box_size; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    // Three letters are compared, so "mp41" and "mp42" both match.
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The view is taken by value, so skipping white space for one signature does not affect the next.
bool Matches(const Signature& s, std::string_view data) {
  if (s.skip_whitespace) data = SkipWhitespace(data);
  switch (s.match) {
    case Match::kExact:
      return data.starts_with(s.pattern);
    case Match::kMasked:
      return MatchesMasked(data, s.pattern, s.mask);
    case Match::kHtml:
      return MatchesHtml(data, s.pattern);
    case Match::kMp4:
      return MatchesMp4(data);
  }
  return false;
}

}  // namespace

// The returned view refers to a string literal, not to data, so it stays valid after the input is
// gone. Empty input matches no signature and comes out as plain text.
std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  // Order matters where rows overlap: data that starts with "BM" and has "LP" at offset 34 is
  // reported as image/bmp.
  for (const auto& s : kSignatures) {
    if (Matches(s, data)) return s.type;
  }
  for (char c : SkipWhitespace(data)) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http
