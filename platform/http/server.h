#pragma once

// Server: an HTTP/1.1 server on epoll. A pool of reused threads, bounded in
// number, waits for sockets to become readable; the thread that sees a request
// arrive reads it, runs its handler (where blocking calls are fine: another
// thread takes over the waiting meanwhile) and writes the answer. A request
// that finds no thread at the cap is answered 503 and its connection closed.
// A connection waiting for request bytes holds no thread. While a handler
// runs, its connection watches the socket: a client that goes away cancels the
// request's context. Safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http {

// Serving ended because Shutdown or Close was called: "http: Server closed".
extern const Error ErrServerClosed;
// A handler wrote more body bytes than the Content-Length it set:
// "http: wrote more than the declared Content-Length".
extern const Error ErrContentLength;
// A response header name or value that would break the header block (a CR,
// LF or other control character): "http: invalid response header". The
// client gets a bare 500 instead.
extern const Error ErrInvalidHeader;

using Handler = std::function<void(Request& request, ResponseWriter& writer)>;

struct ServerOptions {
  // "host:port"; the host is used as it is (empty means every interface).
  std::string address = "127.0.0.1:6066";
  // Time allowed to read a whole request, body included. It starts when the
  // connection is accepted or the previous answer was sent, so it also bounds
  // the wait for the next request; zero means no limit.
  std::chrono::nanoseconds read_timeout{0};
  // Request header block limit; the server allows 4096 bytes beyond it and
  // answers 431 past that.
  std::size_t max_header_bytes = std::size_t(1) << 20;
  // The most worker threads at once; each runs one request at a time, so it
  // is also the most requests in progress. Idle workers end after
  // worker_idle_timeout.
  std::size_t max_workers = 512;
  std::chrono::milliseconds worker_idle_timeout{60000};
  // Requests whose body the handler reads as it goes (it may answer before
  // the body has come); others' bodies up to 1 MiB are read before the
  // handler runs. Router::Configure sets it.
  std::function<bool(const Request& request)> streams_body;
  // Where server-level failures (accept errors) are reported, one line each;
  // standard error when empty.
  std::function<void(std::string_view line)> error_log;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Closes the server if still open.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Returns the bound port. Fails like
  // "listen tcp 127.0.0.1:6066: bind: address already in use".
  Result<std::uint16_t> Listen();
  // Accepts and serves until Shutdown or Close, then returns ErrServerClosed.
  // Every request's context descends from base.
  Error Serve(const Context& base);
  // Listen, then Serve.
  Error ListenAndServe(const Context& base);

  // Stops accepting, closes idle connections and waits until active requests
  // have finished or ctx ends; then returns ctx's error and closes whatever
  // is still open.
  Error Shutdown(const Context& ctx);
  // Closes the listener and every connection at once.
  void Close();

  // Keep-alive switch: when off, every connection closes after one request.
  void SetKeepAlivesEnabled(bool enabled);
  // fn runs (on a thread of its own) when Shutdown begins.
  void RegisterOnShutdown(std::function<void()> fn);

  const ServerOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
