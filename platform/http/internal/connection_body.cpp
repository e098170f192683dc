// Reading a request's body: whole before the handler runs when it is small,
// else as the handler asks for it.

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <poll.h>

#include "platform/http/internal/connection.h"
#include "platform/http/internal/server_core.h"

namespace platform::http::internal {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

// Unread body left by a handler is discarded up to this size, within
// kDiscardTime, to keep the connection; a larger remainder closes it.
constexpr std::size_t kMaxDiscard = 256 * 1024;
constexpr auto kDiscardTime = std::chrono::seconds(5);

const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrBadChunk = Error::New("http: malformed chunked encoding");

}  // namespace

// The flag is cleared before sending, so one request gets at most one go-ahead. Once the final
// header is out an interim answer may no longer follow, so nothing is sent.
Error Connection::SendContinue() {
  expect_continue_ = false;
  if (header_sent_) return {};
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  iovec iov{const_cast<char*>(kContinue.data()), kContinue.size()};
  return SendAll(&iov, 1);
}

// May run several times for one request: on kWait the connection parks, and Serve calls this again
// when bytes arrive. A sized body stays in in_ with body_left_ untouched, and ReadBody hands it
// out later.
Connection::ReadState Connection::PrebufferBody() {
  if (body_done_) return ReadState::kReady;
  if (core_->options.streams_body && core_->options.streams_body(req_)) return ReadState::kReady;
  if (body_chunked_) return PrebufferChunked();
  if (body_left_ > kPrebufferLimit) return ReadState::kReady;  // the handler streams it
  while (in_.size() < body_left_) {
    // The client may wait for the go-ahead before sending.
    if (expect_continue_ && SendContinue()) return ReadState::kEnd;
    // With body_left_ at 1000 and 300 bytes buffered, this asks for room for 700. The receive may
    // bring more when the buffer has space; the surplus belongs to the next request and stays in
    // in_.
    const long n = Receive(static_cast<std::size_t>(body_left_) - in_.size());
    if (n == 0) return ReadState::kWait;
    if (n < 0) return ReadState::kEnd;
  }
  return ReadState::kReady;
}

Connection::ReadState Connection::PrebufferChunked() {
  while (true) {
    if (!in_.empty()) {
      if (pre_len_ == pre_cap_) {
        // Past the limit the handler reads the rest as it goes.
        if (pre_cap_ >= kPrebufferLimit) return ReadState::kReady;
        // Grows from 16 KiB by doubling up to 1 MiB. The buffer is kept for later requests, as
        // BeginRequest resets only the positions.
        const std::size_t cap = std::min(kPrebufferLimit, std::max<std::size_t>(pre_cap_ * 2, 16 * 1024));
        auto bigger = std::make_unique_for_overwrite<char[]>(cap);
        if (pre_len_ > 0) std::memcpy(bigger.get(), pre_.get(), pre_len_);
        pre_ = std::move(bigger);
        pre_cap_ = cap;
      }
      const std::size_t room = pre_cap_ - pre_len_;
      parser_->out = pre_.get() + pre_len_;
      parser_->out_size = room;
      error_code ec;
      const std::size_t used = parser_->put(asio::const_buffer(in_.data(), in_.size()), ec);
      in_.Consume(used);
      // A full output buffer is no fault of the client: the next round grows it, or leaves the
      // rest to the handler at the limit.
      if (ec == bhttp::error::need_buffer) ec = {};
      // out_size now holds the space left: with room 16384 and 16000 left, 384 bytes were decoded.
      pre_len_ += room - parser_->out_size;
      if (parser_->is_done()) {
        // Only the flag is set, since the watch must not start before the handler's turn;
        // ServeRequest calls BodyDone for that.
        body_done_ = true;
        return ReadState::kReady;
      }
      if (ec && ec != bhttp::error::need_more) return ReadState::kBad;
      if (!ec && (used > 0 || pre_len_ == pre_cap_)) continue;
    }
    if (expect_continue_ && SendContinue()) return ReadState::kEnd;
    const long r = Receive(kReadSize);
    if (r == 0) return ReadState::kWait;
    if (r < 0) return ReadState::kEnd;
  }
}

// Hands in_ over to the watch, so callers must have consumed their last body bytes first. A wait
// still armed from an earlier turn is reused, and none is armed once the stream has ended.
void Connection::BodyDone() {
  body_done_ = true;
  std::lock_guard lock(mu_);
  watching_ = true;
  if (!wait_pending_ && !peer_closed_) ArmWaitLocked();
}

void Connection::DiscardBody() {
  // A sized remainder of 300 KiB is given up without reading a byte. A chunked one has no known
  // length, so the loop below counts it as it comes.
  if (!body_chunked_ && body_left_ > kMaxDiscard) {
    keep_alive_ = false;
    return;
  }
  auto [ctx, cancel] = WithTimeout(core_->base, kDiscardTime);
  std::size_t total = 0;
  char buf[8192];
  while (!body_done_) {
    auto n = ReadBody(ctx, buf, sizeof buf);
    if (!n || (total += *n) > kMaxDiscard) {
      keep_alive_ = false;
      break;
    }
  }
  cancel();
}

Result<std::size_t> Connection::ReadBody(const Context& ctx, char* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  // Comes before the body_done_ check, because a chunked body decoded whole ahead of the handler
  // is already marked done while its bytes are still unread.
  if (pre_pos_ < pre_len_) {
    // A chunked body decoded ahead of the handler.
    const std::size_t k = std::min(n, pre_len_ - pre_pos_);
    std::memcpy(buf, pre_.get() + pre_pos_, k);
    pre_pos_ += k;
    return k;
  }
  if (body_done_) return std::size_t{0};
  if (expect_continue_) {
    if (Error err = SendContinue()) return Fail(std::move(err));
  }
  if (body_chunked_) return ReadChunked(ctx, buf, n);
  // Capped so that a read never runs into the next request: with 100 bytes left and n of 8192, it
  // takes 100.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, body_left_));
  if (!in_.empty()) {
    const std::size_t k = std::min(want, in_.size());
    std::memcpy(buf, in_.data(), k);
    in_.Consume(k);
    body_left_ -= k;
    if (body_left_ == 0) BodyDone();
    return k;
  }
  // Straight from the socket into the caller's buffer.
  while (true) {
    ssize_t r = ::recv(fd_, buf, want, MSG_DONTWAIT);
    if (r > 0) {
      body_left_ -= static_cast<std::size_t>(r);
      if (body_left_ == 0) BodyDone();
      return static_cast<std::size_t>(r);
    }
    if (r < 0 && WouldBlock(errno)) {
      if (Error err = WaitReady(POLLIN, &ctx, std::nullopt)) {
        // The rest of the body is still unread, so the next request's start cannot be found on
        // this connection.
        keep_alive_ = false;
        return Fail(std::move(err));
      }
      continue;
    }
    keep_alive_ = false;
    if (r == 0 || errno == ECONNRESET) return Fail(ErrUnexpectedEOF);
    return Fail(Error::New(std::string("read: ") + std::strerror(errno)));
  }
}

// Decodes straight into the caller's buffer and returns as soon as it has some bytes, without
// waiting to fill it. A result of 0 means the body has ended.
Result<std::size_t> Connection::ReadChunked(const Context& ctx, char* buf, std::size_t n) {
  parser_->out = buf;
  parser_->out_size = n;
  while (true) {
    if (!in_.empty()) {
      error_code ec;
      const std::size_t used = parser_->put(asio::const_buffer(in_.data(), in_.size()), ec);
      in_.Consume(used);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = n - parser_->out_size;
      if (parser_->is_done()) {
        BodyDone();
        return got;
      }
      if (ec && ec != bhttp::error::need_more) {
        keep_alive_ = false;
        return Fail(ErrBadChunk);
      }
      if (got > 0) return got;
      if (!ec && used > 0) continue;  // framing only so far
    }
    // Tries the socket first and polls only when it would block.
    const long r = Receive(kReadSize);
    if (r > 0) continue;
    if (r < 0) {
      keep_alive_ = false;
      return Fail(ErrUnexpectedEOF);
    }
    if (Error err = WaitReady(POLLIN, &ctx, std::nullopt)) {
      keep_alive_ = false;
      return Fail(std::move(err));
    }
  }
}

}  // namespace platform::http::internal
