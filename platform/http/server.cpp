/*
 * Accepts TCP connections, hands their socket events to a worker pool, and controls how the server
 * starts and stops. Listen binds, Serve registers the listener with the pool's epoll and then only
 * waits; from there workers call Dispatch, which accepts on the listener's token and passes any
 * other event to the connection found under its token. ServerCore holds what the workers share,
 * Server::Impl the listening socket and the lifecycle flags. Locks nest in one order: Impl::mu,
 * then listen_mu, then the core's mu. To stop, `stopping` is set, Serve is woken, the listener
 * closes, and then the connections still in the map are ended.
 */
#include "platform/http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/internal/connection.h"
#include "platform/http/internal/server_core.h"

namespace platform::http {

const Error ErrServerClosed = Error::New("http: Server closed");
const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");
const Error ErrInvalidHeader = Error::New("http: invalid response header");

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using internal::Connection;
using internal::ServerCore;

namespace {

// System error texts in lower case, as network errors are usually quoted.
std::string LowerFirst(std::string m) {
  // A capital followed by another capital is taken for an acronym and kept: "Too many open files"
  // becomes "too many open files", while a text starting with "EOF" stays as it is.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}
std::string ErrText(const error_code& ec) { return LowerFirst(ec.message()); }

// How long Shutdown and the destructor wait for workers still finishing.
constexpr auto kWorkerWait = std::chrono::seconds(2);
// Accept failures for lack of descriptors or memory are retried after a
// pause that doubles from the first to the last.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryLast = std::chrono::seconds(1);
// Connections accepted per listener event before others get their turn.
constexpr int kAcceptBurst = 64;
// Idle time before keep-alive probes, and between them, of accepted sockets:
// a client that vanished without a word is found within about a minute.
constexpr int kKeepAliveSeconds = 15;

// Accept pauses on these errors, since they concern the process or the system; it treats other
// failures as belonging to a single queued connection.
bool OutOfResources(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

std::string PeerText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  std::uint16_t port = 0;
  std::string out;
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    out = std::string("[") + host + "]";
  } else if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    out = host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

// Results are ignored: a socket that refuses an option still works with the system's default.
// TCP_NODELAY sends small writes without waiting for earlier data to be acknowledged.
void TuneSocket(int fd) {
  const int on = 1, secs = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

// ---- ServerCore

namespace internal {

// How often idle connections are looked at: a tenth of the read timeout,
// between 5 and 250 ms; 250 ms without a read timeout, so that an idle
// server wakes four times a second, not two hundred.
std::chrono::milliseconds HousekeepInterval(std::chrono::nanoseconds read_timeout) {
  constexpr std::chrono::milliseconds kLongest(250);
  if (read_timeout <= std::chrono::nanoseconds::zero()) return kLongest;
  // For example, 1 s gives 100 ms, 20 ms gives 2 and is raised to 5, and 10 s gives 1000 and is
  // cut to 250.
  return std::clamp<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout) / 10,
                                               std::chrono::milliseconds(5), kLongest);
}

std::shared_ptr<ServerCore> ServerCore::Create(ServerOptions o, Handler h) {
  auto core = std::make_shared<ServerCore>(std::move(o), std::move(h));
  // The core owns the pool and the pool owns these callbacks, so a shared_ptr in them would be a
  // cycle that keeps both alive for good. A callback that comes after the core is gone does
  // nothing.
  std::weak_ptr<ServerCore> weak = core;
  // The options are read from the core because `o` has been moved from by now.
  core->pool.emplace(
      WorkerPool::Options{.max_workers = core->options.max_workers,
                          .idle_timeout = core->options.worker_idle_timeout,
                          .housekeep_interval = HousekeepInterval(core->options.read_timeout)},
      [weak](std::uint64_t token, std::uint32_t events, bool serve) {
        if (auto c = weak.lock()) c->Dispatch(token, events, serve);
      },
      [weak](Clock::time_point now) {
        auto c = weak.lock();
        return c ? c->Housekeep(now) : false;
      });
  return core;
}

ServerCore::ServerCore(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

void ServerCore::LogError(std::string_view line) const {
  if (options.error_log) {
    options.error_log(line);
  } else {
    // A string_view need not end in a null byte, so the length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

bool ServerCore::WatchListener(int fd) {
  std::lock_guard lock(listen_mu);
  listen_fd = fd;
  epoll_event ev{};
  // One-shot: after one event the listener stays silent until ArmListenerLocked, so a single
  // worker accepts at a time and a pause in accepting needs no more than leaving it unarmed.
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenerToken;
  return ::epoll_ctl(pool->epoll_fd(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The caller holds listen_mu. Re-arming reports connections already queued, so none is lost
// between the last accept and this call. After StopListening it does nothing.
void ServerCore::ArmListenerLocked() {
  if (listen_fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenerToken;
  (void)::epoll_ctl(pool->epoll_fd(), EPOLL_CTL_MOD, listen_fd, &ev);
}

// Taking listen_mu waits out an Accept under way; later ones see listen_fd at -1 and return. Once
// this returns, the descriptor may be closed and no new connection enters the map. May be called
// again.
void ServerCore::StopListening() {
  std::lock_guard lock(listen_mu);
  if (listen_fd >= 0) (void)::epoll_ctl(pool->epoll_fd(), EPOLL_CTL_DEL, listen_fd, nullptr);
  listen_fd = -1;
  accept_resume.reset();
}

void ServerCore::Accept() {
  std::lock_guard lock(listen_mu);
  if (listen_fd < 0 || stopping) return;
  for (int i = 0; i < kAcceptBurst; ++i) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (OutOfResources(e)) {
        // Retrying at once would spin on the same failure: pause, and say so
        // once per episode.
        if (accept_delay.count() == 0) {
          LogError("http: Accept error: " + LowerFirst(std::strerror(e)) + "; retrying");
          accept_delay = kAcceptRetryFirst;
        } else {
          // The pauses run 5, 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, until an accept
          // succeeds.
          accept_delay = std::min<std::chrono::milliseconds>(accept_delay * 2, kAcceptRetryLast);
        }
        // Housekeep ends the pause, so accepting resumes at its first run after this time.
        accept_resume = Clock::now() + accept_delay;
        return;  // not re-armed until the pause ends
      }
      continue;  // a connection that failed while queued (reset, aborted): next one
    }
    // A success ends the episode: the next shortage is logged again and starts from the shortest
    // pause.
    accept_delay = std::chrono::milliseconds(0);
    TuneSocket(fd);
    auto conn = std::make_shared<Connection>(shared_from_this(), fd, NextToken(), PeerText(addr));
    // Added before Start, because Dispatch drops events whose token is not in the map.
    Add(conn);
    conn->Start();
  }
  // Reached with the queue empty or the burst used up; in the latter case the listener reports
  // again at once and the rest are accepted on a later event.
  ArmListenerLocked();
}

void ServerCore::Dispatch(std::uint64_t token, std::uint32_t events, bool serve) {
  if (token == kListenerToken) return Accept();
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu);
    auto it = connections.find(token);
    if (it == connections.end()) return;  // closed since
    // The copy keeps the connection alive through OnEvent even if Remove drops the map's reference
    // meanwhile, and mu is not held while the event is handled.
    c = it->second;
  }
  c->OnEvent(events, serve);
}

// Returns true while an accept pause is still running, false once it has ended or if there is
// none.
bool ServerCore::Housekeep(Clock::time_point now) {
  bool paused = false;
  {
    std::lock_guard lock(listen_mu);
    if (accept_resume) {
      paused = true;
      if (now >= *accept_resume) {
        accept_resume.reset();
        paused = false;
        ArmListenerLocked();
      }
    }
  }
  for (auto& c : Connections()) c->Housekeep(now);
  return paused;
}

void ServerCore::Add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  connections.emplace(c->token(), c);
}

void ServerCore::Remove(std::uint64_t token) {
  // Declared before the lock, so it is destroyed after it: if this is the last reference, the
  // connection's destructor runs without mu held.
  std::shared_ptr<Connection> last;  // released outside the lock
  std::lock_guard lock(mu);
  auto it = connections.find(token);
  if (it == connections.end()) return;
  last = std::move(it->second);
  connections.erase(it);
}

// A snapshot: callers can call into connections without holding mu, and each one stays alive until
// the snapshot goes, even if it is removed meanwhile.
std::vector<std::shared_ptr<Connection>> ServerCore::Connections() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu);
  out.reserve(connections.size());
  for (auto& [t, c] : connections) out.push_back(c);
  return out;
}

void ServerCore::NotifySettled() {
  if (!stopping.load()) return;
  // With mu held, the notification cannot fall between Shutdown's check of AllSettled and its
  // going to sleep, where it would be missed.
  std::lock_guard lock(mu);
  settled.notify_all();
}

}  // namespace internal

// ---- Server::Impl: the listener and the lifecycle.

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o, Handler h) : core(ServerCore::Create(std::move(o), std::move(h))) {}

  const std::shared_ptr<ServerCore> core;
  asio::io_context ioc{1};  // for resolving and binding only
  // Declared after ioc, which it uses, so it is destroyed first.
  tcp::acceptor acceptor{ioc};

  std::mutex mu;
  std::condition_variable serve_cv;  // wakes Serve when serving ends
  bool listening = false;            // guarded by mu
  bool serving = false;              // guarded by mu
  bool shutting_down = false;        // guarded by mu
  bool closed = false;               // guarded by mu
  std::vector<std::function<void()>> on_shutdown;  // guarded by mu

  bool AllSettled();
  void CloseListener();
  void StopThreads();
};

// The caller holds the core's mu, which guards the map. True when no connection is left.
bool Server::Impl::AllSettled() {
  for (auto& [t, c] : core->connections) {
    if (!c->Settled()) return false;
  }
  return true;
}

void Server::Impl::CloseListener() {
  // Leaves epoll before the descriptor is closed. StopListening has released listen_mu before mu
  // is taken here; Serve takes mu first and listen_mu inside it, so nesting them the other way
  // round could deadlock.
  core->StopListening();
  std::lock_guard lock(mu);
  error_code ec;
  acceptor.close(ec);
}

void Server::Impl::StopThreads() {
  // Workers may still finish requests: give them a moment.
  core->pool->Stop();
  (void)core->pool->WaitStopped(kWorkerWait);
  // Whatever is still open after the wait is cut off.
  for (auto& c : core->Connections()) c->Kill();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  // Returns early if the server was closed before; the threads are stopped either way, as Close
  // alone leaves them running.
  Close();
  impl_->StopThreads();
}

const ServerOptions& Server::options() const { return impl_->core->options; }

Result<std::uint16_t> Server::Listen() {
  const std::string& addr = impl_->core->options.address;
  // The last colon splits, so "[::1]:6066" gives host "[::1]" and port "6066"; the brackets come
  // off below.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Fail(Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  unsigned long port_number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  // An unsigned parse takes no minus sign, which refuses "-1"; the end check refuses "80x", and
  // the range check 65536.
  if (port.empty() || perr != std::errc() || end != port.data() + port.size() || port_number > 65535) {
    return Fail(Errorf("listen tcp {}: address {}: invalid port", addr, port));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  tcp::resolver resolver(impl_->ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Fail(Errorf("listen tcp {}: lookup {}: {}", addr, host, ec ? ErrText(ec) : "no such host"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  auto& acc = impl_->acceptor;
  if (acc.open(ep.protocol(), ec)) return Fail(Errorf("listen tcp {}: socket: {}", addr, ErrText(ec)));
  // Must come before bind to have effect: it lets a restarted server bind while old connections on
  // the port are still in TIME_WAIT.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec)) {
    // Closed on failure so that a later Listen can open the acceptor again.
    acc.close();
    return Fail(Errorf("listen tcp {}: bind: {}", addr, ErrText(ec)));
  }
  if (acc.listen(asio::socket_base::max_listen_connections, ec)) {
    acc.close();
    return Fail(Errorf("listen tcp {}: listen: {}", addr, ErrText(ec)));
  }
  std::lock_guard lock(impl_->mu);
  impl_->listening = true;
  // Asked of the socket, since with port 0 the system picks the port.
  return acc.local_endpoint().port();
}

Error Server::Serve(const Context& base) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->shutting_down) return ErrServerClosed;
    if (!impl_->listening) return Error::New("http: Serve called before Listen");
    if (impl_->serving) return Error::New("http: Serve called twice");
    impl_->serving = true;
    // Set before the listener is watched, so that it is in place for the first request.
    impl_->core->base = base;
    error_code ec;
    // Accept calls accept4 until it reports EAGAIN; on a blocking socket the last call would hang
    // with listen_mu held.
    impl_->acceptor.non_blocking(true, ec);
    if (ec || !impl_->core->WatchListener(impl_->acceptor.native_handle())) {
      return Error::New("http: cannot watch the listener");
    }
  }
  if (!impl_->core->pool->Start()) return Error::New("http: cannot start the worker threads");
  std::unique_lock lock(impl_->mu);
  // The condition is checked before sleeping, so a Shutdown or Close that came since the lock was
  // released is not missed.
  impl_->serve_cv.wait(lock, [&] { return impl_->shutting_down || impl_->closed; });
  return ErrServerClosed;
}

Error Server::ListenAndServe(const Context& base) {
  auto port = Listen();
  if (!port) return port.error();
  return Serve(base);
}

Error Server::Shutdown(const Context& ctx) {
  // Set before connections are visited, so that one busy at that moment sees it when its answer is
  // done.
  impl_->core->stopping = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
    impl_->serve_cv.notify_all();
    // Each hook gets a copy of its function and a detached thread: Shutdown does not wait for
    // hooks, and a slow one delays nothing.
    for (auto& fn : impl_->on_shutdown) std::thread(fn).detach();
  }
  // Comes before the connections are listed, so none can be accepted after the list is taken.
  impl_->CloseListener();
  // Idle connections close now; busy ones close after their answer (they
  // see `stopping`), and a connection that parks later closes itself.
  for (auto& c : impl_->core->Connections()) c->CloseIfIdle();

  auto& core = *impl_->core;
  std::unique_lock lock(core.mu);
  while (!impl_->AllSettled()) {
    // Re-checked now and then: a connection mid-way through a header when
    // Shutdown began becomes idle only after its request.
    if (core.settled.wait_for(lock, ctx.StopToken(), std::chrono::milliseconds(100),
                              [&] { return impl_->AllSettled(); })) {
      break;
    }
    if (ctx.Done()) {
      // Close lists the connections under this same mutex, so it must be free here.
      lock.unlock();
      Close();
      return ctx.Err();
    }
    // Released for the same reason: Connections takes it again.
    lock.unlock();
    for (auto& c : impl_->core->Connections()) c->CloseIfIdle();
    lock.lock();
  }
  lock.unlock();
  impl_->StopThreads();
  return {};
}

void Server::Close() {
  impl_->core->stopping = true;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    // Set under mu, which Serve holds while it checks the flag and registers the listener: either
    // Serve sees it and returns, or the listener is already registered and is removed below.
    impl_->closed = true;
    impl_->serve_cv.notify_all();
  }
  impl_->CloseListener();
  for (auto& c : impl_->core->Connections()) c->Kill();
}

void Server::SetKeepAlivesEnabled(bool enabled) { impl_->core->keep_alives = enabled; }

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->on_shutdown.push_back(std::move(fn));
}

}  // namespace platform::http
