#pragma once

// ServerCore: what a server and its connections share: the options, the
// handler, the I/O service, the worker pool, the base context and the set of
// open connections. Safe for concurrent use; `base` is written once before
// serving starts.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/context/context.h"
#include "platform/http/internal/worker_pool.h"
#include "platform/http/server.h"

namespace platform::http::internal {

class Connection;

struct ServerCore {
  ServerCore(ServerOptions o, Handler h);

  const ServerOptions options;
  const Handler handler;
  boost::asio::io_context ioc;
  WorkerPool pool;
  Context base;  // every request's parent; set before serving

  std::atomic<bool> keep_alives{true};
  // Set once Shutdown or Close begins: connections stop taking requests.
  std::atomic<bool> stopping{false};

  // Reports a server-level failure (accept errors) as one line.
  void LogError(std::string_view line) const;

  // Connection bookkeeping.
  void Add(const std::shared_ptr<Connection>& c);
  void Remove(const Connection* c);
  // Wakes Shutdown's wait; called when a connection closes or starts its
  // final drain while stopping.
  void NotifySettled();

  std::mutex mu;
  std::condition_variable_any settled;  // see NotifySettled
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> connections;  // guarded by mu
};

}  // namespace platform::http::internal
