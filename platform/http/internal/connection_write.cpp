// The writing half of Connection: the ResponseWriter a handler answers
// through, and the framing of what goes out.

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/http/internal/connection.h"
#include "platform/http/internal/server_core.h"
#include "platform/http/server.h"
#include "platform/http/status.h"

namespace platform::http::internal {

namespace {

// Answers up to this size go out in one write with a Content-Length; a
// larger one, or a flushed one, streams in chunks.
constexpr std::size_t kBufferSize = 4096;
// How long a refusal (400, 431, 501) may take to send.
constexpr auto kRefuseTime = std::chrono::seconds(5);
// How long a piece of the body already partly sent may take to finish after
// the request's context ended: a chunk goes out whole or not at all.
constexpr auto kFinishPieceTime = std::chrono::seconds(2);

const Error ErrAborted = Error::New("http: response aborted");
const Error ErrClientGone = Error::New("write: client gone");
const Error ErrBrokenPipe = Error::New("write: broken pipe");

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// A header name is a token; a value holds no control character but tab, so
// no handler can end the header early or smuggle a second message.
bool ValidName(std::string_view name) {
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

bool ValidValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The Date header's value, formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm;
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return std::string_view(buf, len);
}

}  // namespace

// ---- Writing

void Connection::WriteHeader(int status) {
  if (status_set_) return;
  status_set_ = true;
  status_ = status;
}

void Connection::AbortResponse() {
  aborted_ = true;
  keep_alive_ = false;
  pending_.clear();
}

Error Connection::Write(std::string_view data) {
  if (aborted_) return ErrAborted;
  if (!status_set_) WriteHeader(200);
  written_ = true;
  const std::int64_t limit = header_sent_ ? declared_length_ : DeclaredLength();
  if (limit >= 0 && size_ + data.size() > static_cast<std::size_t>(limit)) return ErrContentLength;
  size_ += data.size();
  if (!BodyAllowed(status_) || is_head_) return {};
  if (pending_.size() + data.size() <= kBufferSize) {
    pending_.append(data);
    return {};
  }
  // Too much to hold: what is pending and data go out together, data
  // without a copy.
  Error err = SendPiece(pending_, data, false);
  pending_.clear();
  return err;
}

Error Connection::Flush() {
  if (aborted_) return ErrAborted;
  if (!status_set_) WriteHeader(200);
  Error err = SendPiece(pending_, {}, false);
  pending_.clear();
  return err;
}

Error Connection::Finish() {
  if (aborted_) {
    // A started answer is cut off by closing; an unstarted one becomes a
    // plain failure the client can recognise.
    if (header_sent_) return ErrAborted;
    ResetResponse();
    WriteHeader(500);
  }
  if (!status_set_) WriteHeader(200);
  // A body shorter than its declared length cannot be framed: the
  // connection closes after it, so the client sees it cut short.
  const std::int64_t declared = header_sent_ ? declared_length_ : DeclaredLength();
  if (declared >= 0 && size_ < static_cast<std::size_t>(declared)) keep_alive_ = false;
  Error err = SendPiece(pending_, {}, true);
  pending_.clear();
  return err;
}

std::int64_t Connection::DeclaredLength() const {
  if (!BodyAllowed(status_) || is_head_) return -1;
  std::string_view text = resp_headers_.Get("Content-Length");
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

Error Connection::SendPiece(std::string_view a, std::string_view b, bool last) {
  if (gone_.load(std::memory_order_acquire)) {
    keep_alive_ = false;
    return ErrClientGone;
  }
  iovec iov[6];
  int count = 0;
  auto push = [&](std::string_view s) {
    if (!s.empty()) iov[count++] = iovec{const_cast<char*>(s.data()), s.size()};
  };
  const bool body = BodyAllowed(status_) && !is_head_;
  if (!header_sent_) {
    // 1. Framing: a length the handler declared; else, for the whole answer
    // at hand, its size; else chunks (HTTP/1.0: until the connection closes).
    declared_length_ = DeclaredLength();
    std::int64_t length = declared_length_;
    const bool wants_chunks = EqualFold(TrimOws(resp_headers_.Get("Transfer-Encoding")), "chunked");
    if (length < 0 && last && !(wants_chunks && body && !http10_)) {
      length = static_cast<std::int64_t>(is_head_ ? size_ : a.size() + b.size());
    }
    chunked_ = length < 0 && body && !http10_;
    if (!BuildHead(length)) {
      // A header that would end the block early or forge another one.
      static const std::string kRefused = SimpleAnswer(500);
      header_sent_ = aborted_ = true;
      keep_alive_ = false;
      iovec refusal{const_cast<char*>(kRefused.data()), kRefused.size()};
      (void)SendAll(&refusal, 1);
      return ErrInvalidHeader;
    }
    header_sent_ = true;
    push(head_);
  }
  char line[24];
  if (body && a.size() + b.size() > 0) {
    if (chunked_) {
      auto r = std::to_chars(line, line + sizeof line - 2, a.size() + b.size(), 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      push(std::string_view(line, static_cast<std::size_t>(r.ptr - line)));
    }
    push(a);
    push(b);
    if (chunked_) push("\r\n");
  }
  if (last && chunked_) push("0\r\n\r\n");
  if (count == 0) return {};
  Error err = SendAll(iov, count);
  if (err) {
    // The answer went out in part, if at all: it can no longer end like a
    // whole one. Nothing more is sent, a streamed body gets no last chunk,
    // and the connection closes.
    aborted_ = true;
    keep_alive_ = false;
    pending_.clear();
  }
  return err;
}

bool Connection::BuildHead(std::int64_t content_length) {
  std::string& out = head_;
  out.clear();
  out += "HTTP/1.1 ";
  char num[12];
  auto r = std::to_chars(num, num + sizeof num, status_);
  out.append(num, r.ptr);
  out += ' ';
  out += StatusText(status_);
  out += "\r\n";
  if (!core_->keep_alives || core_->stopping) keep_alive_ = false;
  const bool body = BodyAllowed(status_) && !is_head_;
  if (content_length < 0 && !chunked_ && body) keep_alive_ = false;  // ends with the connection
  const bool has_body = content_length > 0 || (content_length < 0 && body);
  if (has_body && !resp_headers_.Has("Content-Type")) {
    resp_headers_.Set("Content-Type", "text/plain; charset=utf-8");
  }
  std::string_view connection;
  bool has_date = false;
  for (const auto& [k, v] : resp_headers_.fields()) {
    if (!ValidName(k) || !ValidValue(v)) return false;
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
    if (EqualFold(k, "Connection")) {
      // The handler's own choice; "close" ends the connection after this.
      if (EqualFold(TrimOws(v), "close")) keep_alive_ = false;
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
  if (BodyAllowed(status_)) {
    if (content_length >= 0) {
      out += "Content-Length: ";
      char big[24];
      auto rb = std::to_chars(big, big + sizeof big, content_length);
      out.append(big, rb.ptr);
      out += "\r\n";
    } else if (chunked_) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  if (!keep_alive_) {
    out += "Connection: close\r\n";
  } else if (!connection.empty()) {
    out += "Connection: ";
    out += connection;
    out += "\r\n";
  } else if (http10_) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return true;
}

Error Connection::SendAll(iovec* iov, int count) {
  std::optional<Clock::time_point> deadline;
  // Until the client takes more, the request's context ends, or (for a
  // refusal, which has no request) a fixed time passes.
  const Context* ctx = ctx_.impl() ? &ctx_ : nullptr;
  bool sent_some = false;
  Error ended;  // the context's end, once it came in the middle of the bytes
  while (count > 0) {
    if (killed_) {
      keep_alive_ = false;
      return ErrBrokenPipe;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      if (n > 0) sent_some = true;
      std::size_t left = static_cast<std::size_t>(n);
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
      continue;
    }
    if (WouldBlock(errno)) {
      if (!ctx && !deadline) deadline = Clock::now() + kRefuseTime;
      if (Error err = WaitReady(POLLOUT, ctx, deadline)) {
        keep_alive_ = false;
        if (sent_some && ctx && ctx->Done() && !ended) {
          // Cancelled (shutdown, say) in the middle of these bytes: finish
          // them within a short time, so that the client gets whole chunks
          // only, then report the end.
          ended = std::move(err);
          ctx = nullptr;
          deadline = Clock::now() + kFinishPieceTime;
          continue;
        }
        return ended ? ended : err;
      }
      continue;
    }
    keep_alive_ = false;
    if (errno == EPIPE || errno == ECONNRESET) {
      gone_.store(true, std::memory_order_release);
      return ErrBrokenPipe;
    }
    return Error::New(std::string("write: ") + std::strerror(errno));
  }
  return ended;
}

Error Connection::Refuse(int status) {
  keep_alive_ = false;
  const std::string answer = SimpleAnswer(status);
  iovec iov{const_cast<char*>(answer.data()), answer.size()};
  return SendAll(&iov, 1);
}

}  // namespace platform::http::internal
