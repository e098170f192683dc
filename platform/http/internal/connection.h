#pragma once

// Connection: one client connection of the server. It has no thread of its
// own. While it waits between requests it is parked on the I/O service; when
// bytes arrive a worker from the pool takes it, reads and parses the request,
// runs the handler, writes the answer straight to the socket and goes on with
// the next request as long as its bytes are already there, then parks the
// connection again. A request that finds no worker is answered 503 and the
// connection closed.
//
// While a handler runs with the whole request body read, the connection
// watches its socket from the I/O service: the end of the stream or an error
// means the client went away, which cancels the request's context and shows
// in ClientGone; bytes of a pipelined request are kept for later. The same
// wait, left armed when the handler ends, is the wait for the next request.
//
// Its state is shared between one worker and the I/O service and guarded by a
// mutex; the request and response state belongs to the worker serving it.
//
// The implementation is in two files: connection.cpp (lifetime, waiting,
// reading the request) and connection_write.cpp (the response writer).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/uio.h>

#include "platform/context/context.h"
#include "platform/http/internal/request_parser.h"
#include "platform/http/internal/worker_pool.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http::internal {

struct ServerCore;

// True when errno e means "try again later".
bool WouldBlock(int e);
// A complete answer with status and its reason as the body, closing the
// connection: for requests refused before a handler saw them.
std::string SimpleAnswer(int status);

// A byte buffer read from the front and filled at the back.
class InputBuffer {
 public:
  const char* data() const { return data_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void Consume(std::size_t n);
  // Room for at least `min` bytes at the back, moving or growing the storage.
  char* Prepare(std::size_t min);
  std::size_t room() const { return capacity_ - end_; }
  void Commit(std::size_t n) { end_ += n; }
  void Clear() { begin_ = end_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

class Connection final : public WorkerPool::Job,
                         public BodySource,
                         public ResponseWriter,
                         public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(std::shared_ptr<ServerCore> core, boost::asio::ip::tcp::socket socket,
             std::string remote_addr);
  ~Connection() override;

  // Parks the new connection until its first bytes arrive.
  void Start();
  // Serves requests while their bytes are at hand; on a worker.
  void Run() override;
  // No worker became free in time: answers 503 and closes.
  void Reject() override;

  // Closes the connection when it waits between requests (Shutdown).
  void CloseIfIdle();
  // Ends the connection now: waits fail, the socket closes (Close).
  void Kill();
  // Closes the connection when it has waited for its request past the read
  // deadline.
  void ExpireIfWaiting(Clock::time_point now);
  // True once nothing is left but a final drain.
  bool Settled() const;

  // ---- BodySource, on the worker.
  Result<std::size_t> ReadBody(const Context& ctx, char* buf, std::size_t n) override;

  // ---- ResponseWriter, on the worker.
  Headers& Header() override { return resp_headers_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error Flush() override;
  int Status() const override { return status_; }
  std::size_t Size() const override { return size_; }
  bool HeaderSent() const override { return header_sent_; }
  bool Written() const override { return written_; }
  void AbortResponse() override;
  bool ClientGone() const override { return gone_.load(std::memory_order_acquire); }

 private:
  enum class Phase {
    kParked,     // waiting on the I/O service for bytes; no worker holds it
    kQueued,     // handed to the pool, no worker has started yet
    kActive,     // a worker serves it
    kLingering,  // the answer went out; draining what the client still sends
    kClosed,     // socket closed
  };
  enum class HeaderState { kReady, kWait, kEnd, kBad };

  // The loop of Run: reads, serves and answers requests until the
  // connection parks or ends.
  void Serve();

  // ---- Reading the header (worker).
  HeaderState ReadHeader(int* status);
  void NewParser();
  // Reads what the socket holds into in_; 0 when it would block, -1 at the
  // end of the stream or on an error.
  long Receive(std::size_t min_room);

  // ---- Serving one request (worker). False when the connection must end.
  bool ServeRequest();
  void ResetResponse();
  void RunHandler();
  void BodyDone();
  void DiscardBody();
  Result<std::size_t> ReadChunked(const Context& ctx, char* buf, std::size_t n);

  // ---- Writing (worker).
  Error Finish();
  // Sends the header when it has not gone yet, then a and b as the next
  // piece of the body; `last` ends the body.
  Error SendPiece(std::string_view a, std::string_view b, bool last);
  Error SendAll(iovec* iov, int count);
  std::int64_t DeclaredLength() const;
  bool BuildHead(std::int64_t content_length);
  Error Refuse(int status);

  // ---- Waiting (worker): until fd_ is ready for `events`, ctx ends, the
  // deadline passes or the connection is killed.
  Error WaitReady(short events, const Context* ctx, std::optional<Clock::time_point> deadline);

  // ---- State changes; mu_ held.
  void ArmWaitLocked();
  void OnReadable(const boost::system::error_code& ec);
  void WatchLocked();
  void ParkLocked();
  void CloseLocked();
  void LingerLocked();
  void DrainLocked();
  void AnswerBusyLocked();

  // ---- Ends of a worker's turn.
  void Park();
  void CloseNow();
  void Linger();
  void SetReadDeadline();

  const std::shared_ptr<ServerCore> core_;
  boost::asio::ip::tcp::socket socket_;
  const int fd_;
  const std::string remote_addr_;

  mutable std::mutex mu_;
  Phase phase_ = Phase::kActive;  // guarded by mu_
  bool wait_pending_ = false;     // guarded by mu_: a readiness wait is armed
  bool watching_ = false;         // guarded by mu_: the handler runs, body read
  std::unique_ptr<boost::asio::steady_timer> linger_timer_;  // guarded by mu_
  std::unique_ptr<char[]> drain_;                            // guarded by mu_
  std::atomic<bool> settled_{false};  // lingering or closed
  std::atomic<bool> gone_{false};
  std::atomic<bool> killed_{false};
  // The read deadline in steady-clock ticks; 0 when reads have none.
  std::atomic<Clock::rep> read_deadline_{0};

  // Input: owned by the worker, or by the watcher while watching_.
  InputBuffer in_;
  std::optional<RequestParser> parser_;

  // Request state, owned by the worker.
  Request req_;
  Context ctx_;  // the request's own context, as the server made it
  CancelFunc cancel_;
  bool keep_alive_ = true;
  bool client_closes_ = false;  // the request asked to close the connection
  bool is_head_ = false;
  bool http10_ = false;
  bool expect_continue_ = false;
  bool body_done_ = true;
  bool body_chunked_ = false;
  std::uint64_t body_left_ = 0;  // of a body with a Content-Length

  // Response state, owned by the worker.
  Headers resp_headers_;
  int status_ = 200;
  bool status_set_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool written_ = false;
  bool aborted_ = false;
  std::int64_t declared_length_ = -1;  // set when the header goes out
  std::size_t size_ = 0;
  std::string pending_;
  std::string head_;
};

}  // namespace platform::http::internal
