#pragma once

// Connection: one client connection of the server. It has no thread of its
// own. Between requests it is parked in the pool's epoll set; the pool thread
// that takes its readiness event serves it on the spot: reads and parses the
// request, reads a small body whole, runs the handler, writes the answer
// straight to the socket, goes on with the next request while its bytes are
// there, then parks the connection again. A connection that waits for request
// bytes (the header, or a body of up to kPrebufferLimit) holds no thread.
//
// While a handler runs, the connection watches its socket through the same
// epoll registration: bytes of a pipelined request are read ahead; an error
// means the client went away, which cancels the request's context and shows
// in ClientGone. The end of the stream does not: a client that shut down its
// writing side after its request still gets the answer, and the connection
// closes after it. A write that fails because the peer is gone (EPIPE,
// ECONNRESET) marks the client gone too. The watch, left armed when the
// handler ends, is the wait for the next request.
//
// Its state is shared between the serving thread and the event handlers and
// guarded by a mutex; the request and response state belongs to the thread
// serving it.
//
// The implementation is split by concern: connection.cpp (lifetime, events,
// the serving loop, the header), connection_body.cpp (reading the body),
// connection_wait.cpp (blocking waits on the socket), connection_write.cpp
// (the response writer); response_framing.h frames what goes out.

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/http/internal/request_parser.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace platform::http::internal {

struct ServerCore;

// A request body up to this size is read whole before its handler runs, with
// no thread held while its bytes arrive.
inline constexpr std::size_t kPrebufferLimit = 1 << 20;
// The most a connection asks of its socket in one receive.
inline constexpr std::size_t kReadSize = 4096;

// True when errno e means "try again later".
bool WouldBlock(int e);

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

class Connection final : public BodySource,
                         public ResponseWriter,
                         public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of the connected, non-blocking socket fd.
  Connection(std::shared_ptr<ServerCore> core, int fd, std::uint64_t token, std::string remote_addr);
  ~Connection() override;

  std::uint64_t token() const { return token_; }

  // Parks the new connection in the epoll set until its first bytes arrive.
  void Start();
  // A readiness event of the socket; on a pool thread. serve is false when no
  // thread may run a request now: a waiting request is answered 503.
  void OnEvent(std::uint32_t events, bool serve);

  // Closes the connection when it waits between requests (Shutdown).
  void CloseIfIdle();
  // Ends the connection now: waits fail, the socket closes (Close).
  void Kill();
  // Closes the connection when it has waited for its request past the read
  // deadline, or lingered long enough.
  void Housekeep(Clock::time_point now);
  // True once nothing is left but a final drain.
  bool Settled() const;

  // ---- BodySource, on the serving thread.
  Result<std::size_t> ReadBody(const Context& ctx, char* buf, std::size_t n) override;

  // ---- ResponseWriter, on the serving thread.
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
    kParked,     // waiting in the epoll set for bytes; no thread holds it
    kActive,     // a thread serves it
    kLingering,  // the answer went out; draining what the client still sends
    kClosed,     // socket closed
  };
  enum class ReadState { kReady, kWait, kEnd, kBad };

  // The loop of a serving turn: reads, serves and answers requests until the
  // connection parks or ends.
  void Serve();

  // ---- Reading the header (connection.cpp).
  ReadState ReadHeader(int* status);
  void NewParser();
  // Reads what the socket holds into in_; 0 when it would block, -1 at the
  // end of the stream or on an error.
  long Receive(std::size_t min_room);

  // ---- Serving one request (connection.cpp). False when the connection
  // must end.
  bool BeginRequest();
  bool ServeRequest();
  void ResetResponse();
  void RunHandler();

  // ---- The body (connection_body.cpp).
  // Reads a small body whole before the handler runs.
  ReadState PrebufferBody();
  ReadState PrebufferChunked();
  Error SendContinue();
  void BodyDone();
  void DiscardBody();
  Result<std::size_t> ReadChunked(const Context& ctx, char* buf, std::size_t n);

  // ---- Writing (connection_write.cpp).
  Error Finish();
  // Sends the header when it has not gone yet, then a and b as the next
  // piece of the body; `last` ends the body.
  Error SendPiece(std::string_view a, std::string_view b, bool last);
  Error SendAll(iovec* iov, int count);
  Error Refuse(int status);

  // ---- Waiting (connection_wait.cpp): until fd_ is ready for `events`, ctx
  // ends, the deadline passes or the connection is killed.
  Error WaitReady(short events, const Context* ctx, std::optional<Clock::time_point> deadline);

  // ---- State changes; mu_ held.
  void ArmWaitLocked();
  void WatchLocked();
  void ParkLocked();
  void CloseLocked();
  void LingerLocked();
  void DrainLocked();
  void AnswerBusyLocked();

  // ---- Ends of a serving turn.
  void Park();
  void CloseNow();
  void Linger();
  void SetReadDeadline();

  const std::shared_ptr<ServerCore> core_;
  const int fd_;
  const std::uint64_t token_;
  const std::string remote_addr_;

  mutable std::mutex mu_;
  Phase phase_ = Phase::kActive;  // guarded by mu_
  bool registered_ = false;       // guarded by mu_: fd_ is in the epoll set
  bool wait_pending_ = false;     // guarded by mu_: a readiness wait is armed
  bool watching_ = false;         // guarded by mu_: the handler runs, body read
  bool peer_closed_ = false;      // guarded by mu_: the watch saw the end of the stream
  Clock::time_point linger_until_;  // guarded by mu_
  std::atomic<bool> settled_{false};  // lingering or closed
  std::atomic<bool> gone_{false};
  std::atomic<bool> killed_{false};
  // The read deadline in steady-clock ticks; 0 when reads have none.
  std::atomic<Clock::rep> read_deadline_{0};

  // Input: owned by the serving thread, or by the watch while watching_.
  InputBuffer in_;
  std::optional<RequestParser> parser_;

  // Request state, owned by the serving thread.
  bool request_ready_ = false;  // the header is parsed, the body may be pending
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
  // A chunked body decoded ahead of the handler: pre_[pre_pos_, pre_len_).
  std::unique_ptr<char[]> pre_;
  std::size_t pre_cap_ = 0, pre_pos_ = 0, pre_len_ = 0;

  // Response state, owned by the serving thread.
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
