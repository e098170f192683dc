#include "platform/http/internal/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>

#include "platform/http/internal/response_framing.h"
#include "platform/http/internal/server_core.h"
#include "platform/http/internal/worker_pool.h"

namespace platform::http::internal {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

// How long a closing connection drains what the client still sends, so that
// the last answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
// While a handler runs, bytes of pipelined requests are read ahead up to this
// much; past it the client is plainly there and watching stops.
constexpr std::size_t kWatchLimit = 64 * 1024;
// A lingering connection drains at most this much per event, so that a
// client that keeps sending cannot hold the thread.
constexpr std::size_t kDrainPerEvent = 64 * 1024;

}  // namespace

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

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

Connection::Connection(std::shared_ptr<ServerCore> core, int fd, std::uint64_t token,
                       std::string remote_addr)
    : core_(std::move(core)), fd_(fd), token_(token), remote_addr_(std::move(remote_addr)) {
  NewParser();
  SetReadDeadline();
}

Connection::~Connection() {
  if (phase_ != Phase::kClosed) ::close(fd_);
}

void Connection::Start() {
  std::lock_guard lock(mu_);
  ParkLocked();
}

void Connection::OnEvent(std::uint32_t, bool serve) {
  std::unique_lock lock(mu_);
  wait_pending_ = false;
  switch (phase_) {
    case Phase::kParked:
      if (core_->stopping && in_.empty() && !parser_->got_some() && !request_ready_) {
        return CloseLocked();
      }
      if (!serve) return AnswerBusyLocked();
      phase_ = Phase::kActive;
      lock.unlock();
      try {
        Serve();
      } catch (...) {
        // Handlers' faults are caught before this; what is left (memory
        // running out, say) ends this connection only.
        CloseNow();
      }
      return;
    case Phase::kActive:
      if (watching_) WatchLocked();
      return;
    case Phase::kLingering:
      return DrainLocked();
    case Phase::kClosed:
      return;
  }
}

void Connection::Serve() {
  while (true) {
    if (killed_) return CloseNow();
    if (!request_ready_) {
      int status = 0;
      switch (ReadHeader(&status)) {
        case ReadState::kWait:
          return Park();
        case ReadState::kEnd:
          return CloseNow();
        case ReadState::kBad:
          (void)Refuse(status);
          return Linger();
        case ReadState::kReady:
          break;
      }
      if (!BeginRequest()) return Linger();
      request_ready_ = true;
    }
    switch (PrebufferBody()) {
      case ReadState::kWait:
        return Park();
      case ReadState::kEnd:
        return CloseNow();
      case ReadState::kBad:
        (void)Refuse(400);
        return Linger();
      case ReadState::kReady:
        break;
    }
    request_ready_ = false;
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

void Connection::CloseIfIdle() {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kParked && in_.empty() && !parser_->got_some() && !request_ready_) {
    CloseLocked();
  }
}

void Connection::Kill() {
  killed_ = true;
  std::lock_guard lock(mu_);
  switch (phase_) {
    case Phase::kParked:
    case Phase::kLingering:
      CloseLocked();
      break;
    case Phase::kActive:
      // The serving thread's waits see the socket end at once; it closes it.
      ::shutdown(fd_, SHUT_RDWR);
      break;
    case Phase::kClosed:
      break;
  }
}

void Connection::Housekeep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kLingering) {
    if (now >= linger_until_) CloseLocked();
    return;
  }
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
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = token_;
  const int op = registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(core_->pool->epoll_fd(), op, fd_, &ev) != 0) {
    // Out of kernel memory, say: the connection cannot wait, so it ends.
    gone_.store(true, std::memory_order_release);
    if (cancel_) cancel_();
    if (phase_ != Phase::kActive) CloseLocked();
    return;
  }
  registered_ = true;
  wait_pending_ = true;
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
  if (n == 0) {
    // The client finished sending (a half-close, or it left): the answer
    // still goes out; a write that fails is what tells it left.
    peer_closed_ = true;
    return;
  }
  gone_.store(true, std::memory_order_release);
  if (cancel_) cancel_();
}

void Connection::ParkLocked() {
  if (killed_ || (core_->stopping && in_.empty() && !parser_->got_some() && !request_ready_)) {
    return CloseLocked();
  }
  phase_ = Phase::kParked;
  if (!wait_pending_) ArmWaitLocked();
}

void Connection::CloseLocked() {
  if (phase_ == Phase::kClosed) return;
  const bool was_settled = phase_ == Phase::kLingering;
  phase_ = Phase::kClosed;
  settled_.store(true, std::memory_order_release);
  ::close(fd_);  // leaves the epoll set with it
  core_->Remove(token_);
  if (!was_settled) core_->NotifySettled();
}

void Connection::LingerLocked() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kLingering) return;
  phase_ = Phase::kLingering;
  settled_.store(true, std::memory_order_release);
  ::shutdown(fd_, SHUT_WR);
  in_.Clear();
  linger_until_ = Clock::now() + kLingerTime;
  DrainLocked();
  core_->NotifySettled();
}

void Connection::DrainLocked() {
  char buf[kReadSize];
  for (std::size_t total = 0; total < kDrainPerEvent;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && WouldBlock(errno)) break;
    return CloseLocked();  // the client closed too, or the socket failed
  }
  if (!wait_pending_) ArmWaitLocked();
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

Connection::ReadState Connection::ReadHeader(int* status) {
  while (true) {
    if (!in_.empty()) {
      error_code ec;
      const std::size_t used = parser_->put(asio::const_buffer(in_.data(), in_.size()), ec);
      in_.Consume(used);
      if (!ec && parser_->is_header_done()) return ReadState::kReady;
      if (ec && ec != bhttp::error::need_more) {
        *status = ec == bhttp::error::header_limit ? 431 : 400;
        return ReadState::kBad;
      }
      if (!ec && used > 0) continue;
    }
    // The header grows in the buffer until it is whole; its limit bounds it.
    const long n = Receive(std::max(kReadSize, in_.size()));
    if (n == 0) return ReadState::kWait;
    if (n < 0) return ReadState::kEnd;
  }
}

// ---- Serving one request

bool Connection::BeginRequest() {
  client_closes_ = false;
  body_done_ = false;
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
  pre_pos_ = pre_len_ = 0;
  if (!body_chunked_ && body_left_ == 0) body_done_ = true;
  return true;
}

bool Connection::ServeRequest() {
  gone_.store(false, std::memory_order_relaxed);
  ResetResponse();
  auto [ctx, cancel] = WithCancel(core_->base);
  ctx_ = ctx;
  cancel_ = std::move(cancel);
  req_.ctx = std::move(ctx);
  req_.body = this;
  if (body_done_) BodyDone();

  WorkerPool::BeginRequest();
  RunHandler();
  WorkerPool::EndRequest();

  bool peer_closed;
  {
    // The watch must not touch the handler's state any more.
    std::lock_guard lock(mu_);
    watching_ = false;
    peer_closed = peer_closed_;
  }
  const bool keep = keep_alive_ && body_done_ && !gone_.load(std::memory_order_acquire) &&
                    !core_->stopping && !killed_ && !(peer_closed && in_.empty());
  req_ = Request{};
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

}  // namespace platform::http::internal
