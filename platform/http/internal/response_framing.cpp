/*
 * Builds the text sent ahead of an HTTP/1.1 body and settles whether the connection outlives the
 * answer. FrameHead walks the headers once, checks and copies them, then adds date, framing and
 * connection lines. The functions share no state; only HttpDate keeps a cache, one per thread.
 */
#include "platform/http/internal/response_framing.h"

#include <charconv>
#include <ctime>

#include "platform/http/internal/request_parser.h"
#include "platform/http/status.h"

namespace platform::http::internal {

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // Unsigned matters: bytes from 0x80 up pass, while as signed chars they would compare below a
  // space and be refused. An empty value passes too.
  for (unsigned char c : value) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view HttpDate() {
  thread_local std::time_t cached = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  // The returned view points into this thread's buffer, which a call in a later second overwrites.
  if (now != cached) {
    std::tm tm;
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return std::string_view(buf, len);
}

std::string SimpleAnswer(int status) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::int64_t DeclaredLength(const Headers& headers, int status, bool is_head) {
  if (!BodyAllowed(status) || is_head) return -1;
  std::string_view text = headers.Get("Content-Length");
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars skips no spaces and stops at the first non-digit, so "1x" fails the end check; a
  // number too large for 64 bits fails on ec, and "-1" on the sign.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

HeadResult FrameHead(const HeadParams& p, Headers& headers, std::string& out) {
  // ok stays false until the last line, so an early return leaves a partial head in out that must
  // not be sent.
  HeadResult result{.ok = false, .keep_alive = p.keep_alive};
  out.clear();
  out += "HTTP/1.1 ";
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, p.status);
  out.append(num, r.ptr);
  out += ' ';
  out += StatusText(p.status);
  out += "\r\n";
  const bool body = BodyAllowed(p.status) && !p.is_head;
  // A body with neither length nor chunks ends with the connection.
  if (p.content_length < 0 && !p.chunked && body) result.keep_alive = false;
  // A length of 0 gets no default type, but a HEAD answer with length 5 does.
  const bool has_body = p.content_length > 0 || (p.content_length < 0 && body);
  if (has_body && !headers.Has("Content-Type")) headers.Set("Content-Type", "text/plain; charset=utf-8");
  std::string_view connection;
  bool has_date = false;
  for (const auto& [k, v] : headers.fields()) {
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) return result;
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
    if (EqualFold(k, "Connection")) {
      // The handler's own choice; "close" ends the connection after this.
      if (EqualFold(TrimOws(v), "close")) result.keep_alive = false;
      // Written only after the loop, since a later field may still say "close"; keep_alive is
      // never set back to true.
      connection = v;
      continue;
    }
    if (!has_date && EqualFold(k, "Date")) has_date = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  // Tests the status alone, not is_head, so a HEAD answer still states its framing.
  if (BodyAllowed(p.status)) {
    if (p.content_length >= 0) {
      out += "Content-Length: ";
      auto rb = std::to_chars(num, num + sizeof num, p.content_length);
      out.append(num, rb.ptr);
      out += "\r\n";
    } else if (p.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  if (!result.keep_alive) {
    out += "Connection: close\r\n";
  } else if (!connection.empty()) {
    out += "Connection: ";
    out += connection;
    out += "\r\n";
  } else if (p.http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  result.ok = true;
  return result;
}

std::size_t ChunkSizeLine(std::size_t n, char (&buf)[24]) {
  // Two bytes stay free for the line end; 64 bits need at most 16 hex digits. No NUL is added. A
  // size of 0 marks the end of a chunked body.
  auto r = std::to_chars(buf, buf + sizeof buf - 2, n, 16);
  *r.ptr++ = '\r';
  *r.ptr++ = '\n';
  return static_cast<std::size_t>(r.ptr - buf);
}

}  // namespace platform::http::internal
