// The writing half of Connection: the ResponseWriter a handler answers
// through, and the framing of what goes out.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/http/internal/connection.h"
#include "platform/http/internal/response_framing.h"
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
  const std::int64_t limit =
      header_sent_ ? declared_length_ : DeclaredLength(resp_headers_, status_, is_head_);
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
  const std::int64_t declared =
      header_sent_ ? declared_length_ : DeclaredLength(resp_headers_, status_, is_head_);
  if (declared >= 0 && size_ < static_cast<std::size_t>(declared)) keep_alive_ = false;
  Error err = SendPiece(pending_, {}, true);
  pending_.clear();
  return err;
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
    declared_length_ = DeclaredLength(resp_headers_, status_, is_head_);
    std::int64_t length = declared_length_;
    const bool wants_chunks = EqualFold(TrimOws(resp_headers_.Get("Transfer-Encoding")), "chunked");
    if (length < 0 && last && !(wants_chunks && body && !http10_)) {
      length = static_cast<std::int64_t>(is_head_ ? size_ : a.size() + b.size());
    }
    chunked_ = length < 0 && body && !http10_;
    if (!core_->keep_alives || core_->stopping) keep_alive_ = false;
    const HeadResult head = FrameHead({.status = status_,
                                       .content_length = length,
                                       .chunked = chunked_,
                                       .keep_alive = keep_alive_,
                                       .http10 = http10_,
                                       .is_head = is_head_},
                                      resp_headers_, head_);
    keep_alive_ = head.keep_alive;
    if (!head.ok) {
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
    if (chunked_) push(std::string_view(line, ChunkSizeLine(a.size() + b.size(), line)));
    push(a);
    push(b);
    if (chunked_) push(kChunkEnd);
  }
  if (last && chunked_) push(kLastChunk);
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
