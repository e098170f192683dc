#include "platform/http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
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
std::string ErrText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// How long Shutdown and the destructor wait for workers still finishing.
constexpr auto kWorkerWait = std::chrono::seconds(2);
// Accept failures for lack of descriptors or memory are retried after a
// pause that doubles from the first to the last.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryLast = std::chrono::seconds(1);

bool OutOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
         ec == asio::error::no_buffer_space || ec.value() == ENFILE;
}

}  // namespace

// ---- ServerCore

namespace internal {

ServerCore::ServerCore(ServerOptions o, Handler h)
    : options(std::move(o)),
      handler(std::move(h)),
      ioc(std::max(1, options.io_threads)),
      pool(options.max_workers, options.worker_idle_timeout) {}

void ServerCore::LogError(std::string_view line) const {
  if (options.error_log) {
    options.error_log(line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

void ServerCore::Add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  connections.emplace(c.get(), c);
}

void ServerCore::Remove(const Connection* c) {
  std::shared_ptr<Connection> last;  // released outside the lock
  std::lock_guard lock(mu);
  auto it = connections.find(c);
  if (it == connections.end()) return;
  last = std::move(it->second);
  connections.erase(it);
}

void ServerCore::NotifySettled() {
  if (!stopping.load()) return;
  std::lock_guard lock(mu);
  settled.notify_all();
}

}  // namespace internal

// ---- Server::Impl: the listener, the I/O threads and the lifecycle.

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o, Handler h)
      : core(std::make_shared<ServerCore>(std::move(o), std::move(h))) {}

  const std::shared_ptr<ServerCore> core;
  tcp::acceptor acceptor{core->ioc};
  tcp::endpoint peer;  // of the connection being accepted
  asio::steady_timer accept_retry{core->ioc};
  std::chrono::milliseconds accept_delay{0};  // 0 outside a failure episode
  asio::steady_timer sweeper{core->ioc};
  std::vector<std::thread> io_threads;

  std::mutex mu;
  std::condition_variable serve_cv;  // wakes Serve when serving ends
  bool listening = false;            // guarded by mu
  bool shutting_down = false;        // guarded by mu
  bool closed = false;               // guarded by mu
  std::vector<std::function<void()>> on_shutdown;  // guarded by mu

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void Sweep();
  std::vector<std::shared_ptr<Connection>> Connections();
  bool AllSettled();
  void CloseListener();
  void StopThreads();
};

void Server::Impl::Accept() {
  acceptor.async_accept(peer, [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    self->OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || core->stopping) return;
  if (ec) {
    if (OutOfResources(ec)) {
      // Retrying at once would spin on the same failure: pause, and say so
      // once per episode.
      if (accept_delay.count() == 0) {
        core->LogError("http: Accept error: " + ErrText(ec) + "; retrying");
        accept_delay = kAcceptRetryFirst;
      } else {
        accept_delay = std::min<std::chrono::milliseconds>(accept_delay * 2, kAcceptRetryLast);
      }
      accept_retry.expires_after(accept_delay);
      accept_retry.async_wait([self = shared_from_this()](const error_code& e) {
        if (!e) self->Accept();
      });
      return;
    }
    // A connection that failed while queued (reset, aborted): next one.
    return Accept();
  }
  accept_delay = std::chrono::milliseconds(0);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string addr = peer.address().to_string();
  if (peer.address().is_v6()) addr = "[" + addr + "]";
  addr += ':';
  addr += std::to_string(peer.port());
  auto conn = std::make_shared<Connection>(core, std::move(socket), std::move(addr));
  core->Add(conn);
  conn->Start();
  Accept();
}

// Closes connections that waited for a request past the read deadline.
void Server::Impl::Sweep() {
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(core->options.read_timeout);
  const auto tick = std::clamp<std::chrono::milliseconds>(timeout / 10, std::chrono::milliseconds(5),
                                                          std::chrono::seconds(1));
  sweeper.expires_after(tick);
  sweeper.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->core->stopping) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : self->Connections()) c->ExpireIfWaiting(now);
    self->Sweep();
  });
}

std::vector<std::shared_ptr<Connection>> Server::Impl::Connections() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(core->mu);
  out.reserve(core->connections.size());
  for (auto& [p, c] : core->connections) out.push_back(c);
  return out;
}

bool Server::Impl::AllSettled() {
  for (auto& [p, c] : core->connections) {
    if (!c->Settled()) return false;
  }
  return true;
}

void Server::Impl::CloseListener() {
  asio::post(core->ioc, [self = shared_from_this()] {
    error_code ec;
    self->acceptor.close(ec);
    self->accept_retry.cancel();
    self->sweeper.cancel();
  });
}

void Server::Impl::StopThreads() {
  // Workers may still finish requests: give them a moment.
  core->pool.Stop();
  (void)core->pool.WaitStopped(kWorkerWait);
  core->ioc.stop();
  for (auto& t : io_threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  io_threads.clear();
  // Close what is left and let the aborted operations complete here, so that
  // no pending operation keeps a connection (and through it the server) alive.
  for (auto& c : Connections()) c->Kill();
  core->ioc.restart();
  core->ioc.poll();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  Close();
  impl_->StopThreads();
}

const ServerOptions& Server::options() const { return impl_->core->options; }

Result<std::uint16_t> Server::Listen() {
  const std::string& addr = impl_->core->options.address;
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Fail(Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  unsigned long port_number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || perr != std::errc() || end != port.data() + port.size() || port_number > 65535) {
    return Fail(Errorf("listen tcp {}: address {}: invalid port", addr, port));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  tcp::resolver resolver(impl_->core->ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Fail(Errorf("listen tcp {}: lookup {}: {}", addr, host, ec ? ErrText(ec) : "no such host"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  auto& acc = impl_->acceptor;
  if (acc.open(ep.protocol(), ec)) return Fail(Errorf("listen tcp {}: socket: {}", addr, ErrText(ec)));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec)) {
    acc.close();
    return Fail(Errorf("listen tcp {}: bind: {}", addr, ErrText(ec)));
  }
  if (acc.listen(asio::socket_base::max_listen_connections, ec)) {
    acc.close();
    return Fail(Errorf("listen tcp {}: listen: {}", addr, ErrText(ec)));
  }
  std::lock_guard lock(impl_->mu);
  impl_->listening = true;
  return acc.local_endpoint().port();
}

Error Server::Serve(const Context& base) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->shutting_down) return ErrServerClosed;
    if (!impl_->listening) return Error::New("http: Serve called before Listen");
    impl_->core->base = base;
  }
  impl_->Accept();
  if (impl_->core->options.read_timeout.count() > 0) impl_->Sweep();
  for (int i = 0; i < std::max(1, impl_->core->options.io_threads); ++i) {
    impl_->io_threads.emplace_back([core = impl_->core] {
      // A fault in one completion handler must not take the process down;
      // the connection it belonged to is abandoned, the others go on.
      while (true) {
        try {
          core->ioc.run();
          return;
        } catch (const std::exception& e) {
          core->LogError(std::string("http: I/O handler failed: ") + e.what());
        }
      }
    });
  }
  std::unique_lock lock(impl_->mu);
  impl_->serve_cv.wait(lock, [&] { return impl_->shutting_down || impl_->closed; });
  return ErrServerClosed;
}

Error Server::ListenAndServe(const Context& base) {
  auto port = Listen();
  if (!port) return port.error();
  return Serve(base);
}

Error Server::Shutdown(const Context& ctx) {
  impl_->core->stopping = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
    impl_->serve_cv.notify_all();
    for (auto& fn : impl_->on_shutdown) std::thread(fn).detach();
  }
  impl_->CloseListener();
  // Idle connections close now; busy ones close after their answer (they
  // see `stopping`), and a connection that parks later closes itself.
  for (auto& c : impl_->Connections()) c->CloseIfIdle();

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
      lock.unlock();
      Close();
      return ctx.Err();
    }
    lock.unlock();
    for (auto& c : impl_->Connections()) c->CloseIfIdle();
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
    impl_->closed = true;
    impl_->serve_cv.notify_all();
  }
  impl_->CloseListener();
  for (auto& c : impl_->Connections()) c->Kill();
}

void Server::SetKeepAlivesEnabled(bool enabled) { impl_->core->keep_alives = enabled; }

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->on_shutdown.push_back(std::move(fn));
}

}  // namespace platform::http
