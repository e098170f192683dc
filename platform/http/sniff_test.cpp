/*
 * Checks DetectContentType against a table of sample inputs and the media types expected for them,
 * then checks separately how far into the data it looks. The table test names the current row in
 * its trace, so a failing row can be told from the others.
 */
#include "platform/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view name;
  std::string_view data;
  std::string_view want;
};

// The sv suffix keeps the length of a literal with zero bytes inside; without it the view would
// end at the first zero. Literals are split after "\x18" and "\x00" because the "f" or "a" that
// follows would be read as another hex digit of the escape.
constexpr Case kCases[] = {
    {"empty", "", "text/plain; charset=utf-8"},
    {"json object", R"({"userName":"a","password":"b"})", "text/plain; charset=utf-8"},
    {"cyrillic text", "Привет, мир", "text/plain; charset=utf-8"},
    {"binary control byte", "abc\x01", "application/octet-stream"},
    {"html after white space", "\n  <html><body>", "text/html; charset=utf-8"},
    {"html in lower case", "<!doctype html>", "text/html; charset=utf-8"},
    {"tag needs a terminator", "<htmlx", "text/plain; charset=utf-8"},
    {"comment", "<!-- x -->", "text/html; charset=utf-8"},
    {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.7", "application/pdf"},
    {"utf-16le bom", "\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
    {"png", "\x89PNG\r\n\x1A\n\x00\x00"sv, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
    {"gif", "GIF89a...", "image/gif"},
    {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
    {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "sv, "audio/wave"},
    {"mp4",
     "\x00\x00\x00\x18"
     "ftypisom\x00\x00\x02\x00"
     "mp41isom"sv,
     "video/mp4"},
    {"zip (xlsx)", "PK\x03\x04\x14\x00"sv, "application/zip"},
    {"gzip", "\x1F\x8B\x08\x00"sv, "application/x-gzip"},
    {"woff2", "wOF2....", "font/woff2"},
    {"wasm",
     "\x00"
     "asm\x01\x00\x00\x00"sv,
     "application/wasm"},
};

TEST(DetectContentType, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

// The control byte sits at index 512 in the first call, just past the limit, and at index 511 in
// the second, the last byte examined.
TEST(DetectContentType, LooksOnlyAtTheFirst512Bytes) {
  std::string text(512, 'a');
  EXPECT_EQ(DetectContentType(text + '\x01'), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + '\x01'), "application/octet-stream");
}

}  // namespace
}  // namespace platform::http
