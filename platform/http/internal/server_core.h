#pragma once

// ServerCore: what a server and its connections share: the options, the
// handler, the worker pool and its epoll set, the listener, the base context
// and the open connections. Safe for concurrent use; `base` is written once
// before serving starts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/context/context.h"
#include "platform/http/internal/worker_pool.h"
#include "platform/http/server.h"

namespace platform::http::internal {

class Connection;

// Tokens of the epoll set: 0 is the pool's stop event, 1 the listener, the
// rest name connections (never reused).
inline constexpr std::uint64_t kListenerToken = 1;

// How often the pool looks after idle connections for a server with this
// read timeout (0: none).
std::chrono::milliseconds HousekeepInterval(std::chrono::nanoseconds read_timeout);

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<ServerCore> Create(ServerOptions o, Handler h);
  ServerCore(ServerOptions o, Handler h);

  const ServerOptions options;
  const Handler handler;
  std::optional<WorkerPool> pool;  // set by Create
  Context base;                    // every request's parent; set before serving

  std::atomic<bool> keep_alives{true};
  // Set once Shutdown or Close begins: connections stop taking requests.
  std::atomic<bool> stopping{false};

  // Reports a server-level failure (accept errors) as one line.
  void LogError(std::string_view line) const;

  // ---- The listener: a non-blocking socket in the epoll set.
  // Starts watching fd for connections; false when it cannot.
  bool WatchListener(int fd);
  // Takes the listener out of the epoll set; the caller closes it.
  void StopListening();

  // ---- Pool callbacks.
  void Dispatch(std::uint64_t token, std::uint32_t events, bool serve);
  bool Housekeep(Clock::time_point now);

  // ---- Connection bookkeeping.
  std::uint64_t NextToken() { return next_token.fetch_add(1, std::memory_order_relaxed); }
  void Add(const std::shared_ptr<Connection>& c);
  void Remove(std::uint64_t token);
  std::vector<std::shared_ptr<Connection>> Connections();
  // Wakes Shutdown's wait; called when a connection closes or starts its
  // final drain while stopping.
  void NotifySettled();

  std::mutex mu;
  std::condition_variable_any settled;  // see NotifySettled
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;  // guarded by mu

 private:
  void Accept();
  void ArmListenerLocked();

  std::atomic<std::uint64_t> next_token{kListenerToken + 1};
  std::mutex listen_mu;
  int listen_fd = -1;                             // guarded by listen_mu
  std::chrono::milliseconds accept_delay{0};      // guarded by listen_mu; 0 outside a failure episode
  std::optional<Clock::time_point> accept_resume;  // guarded by listen_mu: paused until then
};

}  // namespace platform::http::internal
