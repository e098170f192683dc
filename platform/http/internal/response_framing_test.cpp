/*
 * Checks the framing functions by comparing whole header blocks and returned values with fixed
 * text. Head wraps FrameHead and folds a refusal into the word "invalid", so the table test and
 * the invalid-header test can both compare plain strings. The last test covers length parsing,
 * chunk lines, the canned answer and the date's size.
 */
#include "platform/http/internal/response_framing.h"

#include <gtest/gtest.h>

namespace platform::http::internal {
namespace {

// The header block for a table of framings: the Date line is dropped so the
// expected text is fixed.
std::string Head(const HeadParams& p, Headers h, bool* keep = nullptr) {
  // h is a copy because FrameHead may add a Content-Type to it; the table's entries stay as
  // written.
  std::string out;
  HeadResult r = FrameHead(p, h, out);
  if (!r.ok) return "invalid";
  if (keep) *keep = r.keep_alive;
  const auto at = out.find("Date: ");
  // Cuts from "Date: " through its line end: 6 + 29 + 2 = 37 characters.
  if (at != std::string::npos) out.erase(at, out.find("\r\n", at) + 2 - at);
  return out;
}

TEST(ResponseFraming, HeadTable) {
  Headers json;
  json.Set("Content-Type", "application/json");
  Headers close;
  close.Set("Connection", "close");
  // Both fields contradict the framing asked for, a length of 3, so neither "gzip" nor "99" may
  // show up in the output.
  Headers te;
  te.Set("Transfer-Encoding", "gzip");
  te.Set("Content-Length", "99");
  struct Case {
    const char* name;
    HeadParams params;
    Headers headers;
    std::string want;
    bool keep;
  } cases[] = {
      {"length", {.status = 200, .content_length = 2}, json,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n", true},
      {"default type", {.status = 404, .content_length = 9}, {},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n\r\n",
       true},
      {"chunked", {.status = 200, .chunked = true}, json,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"until close", {.status = 200, .http10 = true}, json,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n", false},
      {"http/1.0 kept", {.status = 200, .content_length = 0, .http10 = true}, {},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", true},
      {"handler closes", {.status = 200, .content_length = 0}, close,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"no body status", {.status = 204, .content_length = -1}, {}, "HTTP/1.1 204 No Content\r\n\r\n",
       true},
      {"framing headers replaced", {.status = 200, .content_length = 3}, te,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\n", true},
      {"not kept", {.status = 500, .content_length = 0, .keep_alive = false}, {},
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a Head that returns "invalid" without
    // setting it fails the second check too.
    bool keep = !c.keep;
    EXPECT_EQ(Head(c.params, c.headers, &keep), c.want) << c.name;
    EXPECT_EQ(keep, c.keep) << c.name;
  }
}

TEST(ResponseFraming, InvalidHeadersAreRefused) {
  // The explicit length 5 keeps the NUL and the x after it; without it the string would end at
  // "nul" and be valid.
  const std::pair<std::string, std::string> bad[] = {
      {"X-A", "a\r\nInjected: 1"}, {"X A", "b"}, {"", "c"}, {"X-B", std::string("nul\0x", 5)}};
  for (const auto& [name, value] : bad) {
    Headers h;
    h.Add(name, value);
    EXPECT_EQ(Head({.status = 200, .content_length = 0}, h), "invalid") << name;
  }
  Headers tab;
  tab.Set("X-Tab", "a\tb");
  EXPECT_NE(Head({.status = 200, .content_length = 0}, tab), "invalid");
}

TEST(ResponseFraming, DeclaredLengthChunksAndCannedAnswers) {
  Headers h;
  EXPECT_EQ(DeclaredLength(h, 200, false), -1);
  for (auto [text, want] : {std::pair{"12", 12}, std::pair{"0", 0}, std::pair{"-1", -1},
                            std::pair{"1x", -1}, std::pair{" 5", -1}}) {
    h.Set("Content-Length", text);
    EXPECT_EQ(DeclaredLength(h, 200, false), want) << text;
  }
  // The loop left " 5" behind, which gives -1 for any status; a valid 12 makes the next two checks
  // depend on the status and on HEAD.
  h.Set("Content-Length", "12");
  EXPECT_EQ(DeclaredLength(h, 304, false), -1);
  EXPECT_EQ(DeclaredLength(h, 200, true), -1);

  char line[24];
  // 26 is 1 * 16 + 10, hence "1a".
  EXPECT_EQ(std::string_view(line, ChunkSizeLine(26, line)), "1a\r\n");
  EXPECT_EQ(std::string_view(line, ChunkSizeLine(0, line)), "0\r\n");
  // The length 23 is 3 digits, a space and the 19 characters of the reason.
  EXPECT_EQ(SimpleAnswer(503),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable");
  EXPECT_EQ(HttpDate().size(), 29u);
}

}  // namespace
}  // namespace platform::http::internal
