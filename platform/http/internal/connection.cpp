#include "platform/http/internal/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <stop_token>

#include "platform/http/internal/server_core.h"
#include "platform/http/status.h"

namespace platform::http::internal {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

// Unread body left by a handler is discarded up to this size, within
// kDiscardTime, to keep the connection; a larger remainder closes it.
constexpr std::size_t kMaxDiscard = 256 * 1024;
constexpr auto kDiscardTime = std::chrono::seconds(5);
// How long a closing connection drains what the client still sends, so that
// the last answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
// While a handler runs, bytes of pipelined requests are read ahead up to this
// much; past it the client is plainly there and watching stops.
constexpr std::size_t kWatchLimit = 64 * 1024;
constexpr std::size_t kReadSize = 4096;

const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrReadTimeout = Error::New("read: i/o timeout");
const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrBadChunk = Error::New("http: malformed chunked encoding");

// The per-thread event a blocked worker also waits on, so that the end of a
// context can interrupt its poll.
class WakeEvent {
 public:
  WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Drain() const {
    std::uint64_t v;
    (void)!::read(fd_, &v, sizeof v);
  }

 private:
  const int fd_;
};

struct Wake {
  int fd;
  void operator()() const noexcept {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

}  // namespace

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

std::string SimpleAnswer(int status) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// ---- InputBuffer

void InputBuffer::Consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

char* InputBuffer::Prepare(std::size_t min) {
  if (capacity_ - end_ >= min) return data_.get() + end_;
  const std::size_t used = size();
  if (capacity_ - used >= min && begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, used);
  } else {
    std::size_t cap = std::max({capacity_ * 2, used + min, kReadSize});
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (used > 0) std::memcpy(bigger.get(), data_.get() + begin_, used);
    data_ = std::move(bigger);
    capacity_ = cap;
  }
  begin_ = 0;
  end_ = used;
  return data_.get() + end_;
}

// ---- Connection: lifetime

Connection::Connection(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket,
                       std::string remote_addr)
    : core_(std::move(core)),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      remote_addr_(std::move(remote_addr)) {
  NewParser();
  SetReadDeadline();
}

Connection::~Connection() = default;

void Connection::Start() {
  std::lock_guard lock(mu_);
  ParkLocked();
}

void Connection::Run() {
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kQueued) return;
    phase_ = Phase::kActive;
  }
  try {
    Serve();
  } catch (...) {
    // Handlers' faults are caught before this; what is left (memory running
    // out, say) ends this connection only.
    CloseNow();
  }
}

void Connection::Serve() {
  while (true) {
    if (killed_) return CloseNow();
    int status = 0;
    switch (ReadHeader(&status)) {
      case HeaderState::kWait:
        return Park();
      case HeaderState::kEnd:
        return CloseNow();
      case HeaderState::kBad:
        (void)Refuse(status);
        return Linger();
      case HeaderState::kReady:
        break;
    }
    if (!ServeRequest()) {
      // A client that asked to close and sent nothing more waits for our FIN
      // only: close at once. Otherwise drain what may still come, so that
      // our answer is not lost to a reset.
      if (client_closes_ && body_done_ && in_.empty()) return CloseNow();
      return Linger();
    }
    // Nothing read ahead and the wait armed while the handler ran still
    // pending: no byte has come since, so park without asking the socket.
    if (in_.empty()) {
      std::lock_guard lock(mu_);
      if (wait_pending_) return ParkLocked();
    }
  }
}

void Connection::Reject() {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kQueued) AnswerBusyLocked();
}

void Connection::CloseIfIdle() {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kParked && in_.empty() && !parser_->got_some()) CloseLocked();
}

void Connection::Kill() {
  killed_ = true;
  std::lock_guard lock(mu_);
  switch (phase_) {
    case Phase::kParked:
    case Phase::kLingering:
      CloseLocked();
      break;
    case Phase::kQueued:
    case Phase::kActive:
      // The worker's waits and the watcher see the socket end at once; the
      // worker closes it.
      ::shutdown(fd_, SHUT_RDWR);
      break;
    case Phase::kClosed:
      break;
  }
}

void Connection::ExpireIfWaiting(Clock::time_point now) {
  std::lock_guard lock(mu_);
  const Clock::rep deadline = read_deadline_.load(std::memory_order_relaxed);
  if (phase_ == Phase::kParked && deadline != 0 && now.time_since_epoch().count() >= deadline) {
    CloseLocked();
  }
}

bool Connection::Settled() const { return settled_.load(std::memory_order_acquire); }

void Connection::SetReadDeadline() {
  const auto timeout = core_->options.read_timeout;
  read_deadline_.store(timeout.count() > 0
                           ? (Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout))
                                 .time_since_epoch()
                                 .count()
                           : 0,
                       std::memory_order_relaxed);
}

// ---- State changes

void Connection::ArmWaitLocked() {
  wait_pending_ = true;
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const error_code& ec) { self->OnReadable(ec); });
}

void Connection::OnReadable(const error_code& ec) {
  std::unique_lock lock(mu_);
  wait_pending_ = false;
  switch (phase_) {
    case Phase::kParked:
      if (core_->stopping && in_.empty() && !parser_->got_some()) return CloseLocked();
      phase_ = Phase::kQueued;
      lock.unlock();
      if (core_->pool.TrySubmit(shared_from_this())) return;
      lock.lock();
      if (phase_ == Phase::kQueued) AnswerBusyLocked();
      return;
    case Phase::kActive:
      if (watching_ && !ec) WatchLocked();
      return;
    default:
      // Queued: the worker about to start reads for itself. Lingering and
      // closed connections wait for nothing here.
      return;
  }
}

void Connection::WatchLocked() {
  if (in_.size() >= kWatchLimit) return;
  char* at = in_.Prepare(std::min(kReadSize, kWatchLimit - in_.size()));
  const std::size_t room = std::min(in_.room(), kWatchLimit - in_.size());
  ssize_t n = ::recv(fd_, at, room, MSG_DONTWAIT);
  if (n > 0) {
    in_.Commit(static_cast<std::size_t>(n));
    return ArmWaitLocked();
  }
  if (n < 0 && WouldBlock(errno)) return ArmWaitLocked();
  gone_.store(true, std::memory_order_release);
  if (cancel_) cancel_();
}

void Connection::ParkLocked() {
  if (killed_ || (core_->stopping && in_.empty() && !parser_->got_some())) return CloseLocked();
  phase_ = Phase::kParked;
  if (!wait_pending_) ArmWaitLocked();
}

void Connection::CloseLocked() {
  if (phase_ == Phase::kClosed) return;
  const bool was_settled = phase_ == Phase::kLingering;
  phase_ = Phase::kClosed;
  settled_.store(true, std::memory_order_release);
  error_code ec;
  socket_.cancel(ec);
  socket_.close(ec);
  if (linger_timer_) linger_timer_->cancel();
  core_->Remove(this);
  if (!was_settled) core_->NotifySettled();
}

void Connection::LingerLocked() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kLingering) return;
  phase_ = Phase::kLingering;
  settled_.store(true, std::memory_order_release);
  ::shutdown(fd_, SHUT_WR);
  in_.Clear();
  linger_timer_ = std::make_unique<asio::steady_timer>(core_->ioc);
  linger_timer_->expires_after(kLingerTime);
  linger_timer_->async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec) return;
    std::lock_guard lock(self->mu_);
    self->CloseLocked();
  });
  DrainLocked();
  core_->NotifySettled();
}

void Connection::DrainLocked() {
  char* at = in_.Prepare(kReadSize);
  socket_.async_read_some(asio::buffer(at, kReadSize),
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                            std::lock_guard lock(self->mu_);
                            if (self->phase_ != Phase::kLingering) return;
                            if (ec) return self->CloseLocked();
                            self->in_.Clear();
                            self->DrainLocked();
                          });
}

void Connection::AnswerBusyLocked() {
  static const std::string kBusy = SimpleAnswer(503);
  (void)!::send(fd_, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  LingerLocked();
}

void Connection::Park() {
  std::lock_guard lock(mu_);
  ParkLocked();
}

void Connection::CloseNow() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void Connection::Linger() {
  std::lock_guard lock(mu_);
  LingerLocked();
}

// ---- Reading the header

void Connection::NewParser() {
  const std::size_t limit = core_->options.max_header_bytes + 4096;
  parser_.emplace(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
}

long Connection::Receive(std::size_t min_room) {
  char* at = in_.Prepare(min_room);
  ssize_t n = ::recv(fd_, at, in_.room(), MSG_DONTWAIT);
  if (n > 0) {
    in_.Commit(static_cast<std::size_t>(n));
    return n;
  }
  if (n < 0 && WouldBlock(errno)) return 0;
  return -1;
}

Connection::HeaderState Connection::ReadHeader(int* status) {
  while (true) {
    if (!in_.empty()) {
      error_code ec;
      const std::size_t used = parser_->put(asio::const_buffer(in_.data(), in_.size()), ec);
      in_.Consume(used);
      if (!ec && parser_->is_header_done()) return HeaderState::kReady;
      if (ec && ec != bhttp::error::need_more) {
        *status = ec == bhttp::error::header_limit ? 431 : 400;
        return HeaderState::kBad;
      }
      if (!ec && used > 0) continue;
    }
    // The header grows in the buffer until it is whole; its limit bounds it.
    const long n = Receive(std::max(kReadSize, in_.size()));
    if (n == 0) return HeaderState::kWait;
    if (n < 0) return HeaderState::kEnd;
  }
}

// ---- Serving one request

bool Connection::ServeRequest() {
  client_closes_ = body_done_ = false;
  req_ = Request{};
  if (int status = parser_->Build(&req_)) {
    (void)Refuse(status);
    return false;
  }
  req_.remote_addr = remote_addr_;
  http10_ = req_.proto == "HTTP/1.0";
  client_closes_ = !parser_->keep_alive();
  keep_alive_ = !client_closes_ && core_->keep_alives;
  is_head_ = req_.method == "HEAD";
  expect_continue_ = !http10_ && EqualFold(req_.headers.Get("Expect"), "100-continue");
  body_chunked_ = parser_->chunked();
  body_left_ = req_.content_length > 0 ? static_cast<std::uint64_t>(req_.content_length) : 0;
  body_done_ = false;
  gone_.store(false, std::memory_order_relaxed);
  ResetResponse();

  auto [ctx, cancel] = WithCancel(core_->base);
  ctx_ = ctx;
  cancel_ = std::move(cancel);
  req_.ctx = std::move(ctx);
  req_.body = this;
  if (!body_chunked_ && body_left_ == 0) BodyDone();

  RunHandler();

  const bool keep = keep_alive_ && body_done_ && !gone_.load(std::memory_order_acquire) &&
                    !core_->stopping && !killed_;
  req_ = Request{};
  {
    // The watcher must not touch the handler's state any more.
    std::lock_guard lock(mu_);
    watching_ = false;
  }
  cancel_();
  cancel_ = nullptr;
  ctx_ = Context();
  NewParser();
  SetReadDeadline();
  return keep;
}

void Connection::ResetResponse() {
  resp_headers_ = Headers{};
  status_ = 200;
  status_set_ = header_sent_ = chunked_ = written_ = aborted_ = false;
  declared_length_ = -1;
  size_ = 0;
  pending_.clear();
}

void Connection::RunHandler() {
  std::exception_ptr fault;
  try {
    core_->handler(req_, *this);
  } catch (...) {
    // The router's recovery stage answers faults; this is the last line.
    fault = std::current_exception();
  }
  if (fault) {
    if (header_sent_) {
      // Too late for a 500: the answer is cut off instead.
      AbortResponse();
    } else {
      ResetResponse();
      WriteHeader(500);
      keep_alive_ = false;
    }
  }
  if (Error err = Finish()) keep_alive_ = false;
  if (!body_done_ && keep_alive_) {
    // A client waiting for "100 Continue" never got it: don't pull the body.
    if (expect_continue_) {
      keep_alive_ = false;
    } else {
      DiscardBody();
    }
  }
}

void Connection::BodyDone() {
  body_done_ = true;
  std::lock_guard lock(mu_);
  watching_ = true;
  if (!wait_pending_) ArmWaitLocked();
}

void Connection::DiscardBody() {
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

// ---- Reading the body

Result<std::size_t> Connection::ReadBody(const Context& ctx, char* buf, std::size_t n) {
  if (n == 0 || body_done_) return std::size_t{0};
  if (expect_continue_) {
    expect_continue_ = false;
    if (!header_sent_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      iovec iov{const_cast<char*>(kContinue.data()), kContinue.size()};
      if (Error err = SendAll(&iov, 1)) return Fail(std::move(err));
    }
  }
  if (body_chunked_) return ReadChunked(ctx, buf, n);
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

// ---- Waiting

Error Connection::WaitReady(short events, const Context* ctx,
                            std::optional<Clock::time_point> deadline) {
  thread_local WakeEvent wake;
  if (killed_) return ErrClosed;
  // Reading (POLLIN) also follows the read deadline.
  if (events & POLLIN) {
    const Clock::rep d = read_deadline_.load(std::memory_order_relaxed);
    if (d != 0) {
      Clock::time_point at{Clock::duration(d)};
      if (!deadline || at < *deadline) deadline = at;
    }
  }
  std::optional<std::stop_callback<Wake>> on_cancel;
  if (ctx) {
    if (ctx->Done()) return ctx->Err();
    on_cancel.emplace(ctx->StopToken(), Wake{wake.fd()});
  }
  int timeout_ms = -1;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return ErrReadTimeout;
    timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
  }
  pollfd fds[2] = {{fd_, events, 0}, {wake.fd(), POLLIN, 0}};
  const int r = ::poll(fds, 2, timeout_ms);
  if (fds[1].revents) wake.Drain();
  if (ctx && ctx->Done()) return ctx->Err();
  if (killed_) return ErrClosed;
  if (r == 0) return ErrReadTimeout;
  return {};  // ready, or interrupted: the caller tries again
}

}  // namespace platform::http::internal
