// Blocking waits of the serving thread on its socket: a body that is still
// arriving, a client slow to take the answer.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stop_token>

#include "platform/http/internal/connection.h"
#include "platform/sync/blocking.h"

namespace platform::http::internal {

namespace {

const Error ErrReadTimeout = Error::New("read: i/o timeout");
const Error ErrClosed = Error::New("use of closed network connection");

// The per-thread event a blocked thread also waits on, so that the end of a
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
  // Another thread takes this one's place among the pollers meanwhile.
  AboutToBlock();
  pollfd fds[2] = {{fd_, events, 0}, {wake.fd(), POLLIN, 0}};
  const int r = ::poll(fds, 2, timeout_ms);
  if (fds[1].revents) wake.Drain();
  if (ctx && ctx->Done()) return ctx->Err();
  if (killed_) return ErrClosed;
  if (r == 0) return ErrReadTimeout;
  return {};  // ready, or interrupted: the caller tries again
}

}  // namespace platform::http::internal
