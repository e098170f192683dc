#include "platform/http/server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/http/status.h"

namespace platform::http {

const Error ErrServerClosed = Error::New("http: Server closed");
const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// System error texts in lower case, as network errors are usually quoted.
std::string ErrText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// Answers up to this size go out in one write with a Content-Length; beyond
// it, and on Flush, the response streams in chunks.
constexpr std::size_t kBufferSize = 4096;
// Unread body left by a handler is discarded up to this size to keep the
// connection; a larger remainder closes it.
constexpr std::size_t kMaxDiscard = 256 * 1024;
// How long a closing connection waits for the client to finish sending.
constexpr auto kLingerTime = std::chrono::seconds(1);
// How long a worker waits for an aborted socket operation to report back.
// Only a stopped I/O service leaves it waiting that long.
constexpr auto kAbortWait = std::chrono::seconds(2);

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes of a URL path; false when an escape is malformed.
bool DecodePath(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The outcome of one asynchronous operation that a worker thread waits for.
struct OpResult {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  beast::error_code ec;
  std::size_t n = 0;

  void Complete(beast::error_code e, std::size_t bytes) {
    std::lock_guard lock(mu);
    ec = e;
    n = bytes;
    done = true;
    cv.notify_all();
  }
};

// Parses one request into our own types. Header fields go straight into a
// Headers list, which has no per-field size cap (the header block limit is
// the only one); body bytes are copied into the caller's buffer, and a full
// buffer ends a read with need_buffer, as Beast's buffer body does.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;

  // The buffer the next body bytes go to.
  char* out = nullptr;
  std::size_t out_size = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view t, int v,
                       beast::error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Put(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t Put(beast::string_view body, beast::error_code& ec) {
    const std::size_t n = std::min(out_size, body.size());
    if (n > 0) std::memcpy(out, body.data(), n);
    out += n;
    out_size -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  class Connection;

  ServerOptions options;
  Handler handler;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> io_threads;
  Context base;

  std::mutex mu;
  std::condition_variable_any cv;
  std::set<std::shared_ptr<Connection>> connections;  // guarded by mu
  bool listening = false;                              // guarded by mu
  bool shutting_down = false;                          // guarded by mu
  bool closed = false;                                 // guarded by mu
  std::vector<std::function<void()>> on_shutdown;      // guarded by mu
  std::atomic<bool> keep_alives{true};
  int active_workers = 0;  // guarded by mu

  Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  void Accept();
  void Remove(const std::shared_ptr<Connection>& c);
  void Changed() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  // True when no connection is doing more than draining; mu must be held.
  bool AllSettled() const;
  void CloseListener();
  void StopThreads();
  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down || closed;
  }
};

// One client connection. All socket operations run on the connection's
// strand; the handler's worker thread reaches the socket only by posting to
// that strand and waiting for the result.
class Server::Impl::Connection final : public std::enable_shared_from_this<Connection>,
                                       public BodySource,
                                       public ResponseWriter {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_addr_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  void Start() { ReadHeader(); }

  // Closes an idle connection (Shutdown) or any connection (Close / kill).
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->CloseNow();
    });
  }
  void Kill() {
    kill_.request_stop();
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }
  bool idle() const { return idle_; }
  // True once the connection only drains before closing.
  bool lingering() const { return lingering_; }
  auto executor() { return stream_.get_executor(); }

  // ---- BodySource, called on the worker thread.
  Result<std::size_t> ReadBody(const Context& ctx, char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    if (body_done_) return std::size_t{0};
    if (expect_continue_ && !header_sent_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (Error err = WriteRaw(std::string(kContinue))) return Fail(std::move(err));
    }
    return RunOnStrand(ctx, [this, buf, n](const std::shared_ptr<OpResult>& op) {
      ReadSomeBody(op, buf, n);
    });
  }

  // Reads until at least one body byte arrived or the body ended: a read
  // may consume only framing (a chunk header) and deliver nothing.
  void ReadSomeBody(const std::shared_ptr<OpResult>& op, char* buf, std::size_t n) {
    parser_->out = buf;
    parser_->out_size = n;
    bhttp::async_read_some(
        stream_, buffer_, *parser_,
        [self = shared_from_this(), op, buf, n](beast::error_code ec, std::size_t) {
          std::size_t got = n - self->parser_->out_size;
          if (ec == bhttp::error::need_buffer) ec = {};
          if (self->parser_->is_done()) self->OnBodyDone();
          if (!ec && got == 0 && !self->parser_->is_done()) return self->ReadSomeBody(op, buf, n);
          op->Complete(ec, got);
        });
  }

  // ---- ResponseWriter, called on the worker thread.
  Headers& Header() override { return resp_headers_; }
  void WriteHeader(int status) override {
    if (status_set_) return;
    status_set_ = true;
    status_ = status;
  }
  Error Write(std::string_view data) override {
    if (aborted_) return Error::New("http: response aborted");
    if (!status_set_) WriteHeader(200);
    written_ = true;
    std::int64_t limit = header_sent_ ? declared_length_ : DeclaredLength();
    if (limit >= 0 && size_ + data.size() > static_cast<std::size_t>(limit)) {
      return ErrContentLength;
    }
    size_ += data.size();
    if (!BodyAllowed(status_) || is_head_) return {};
    pending_.append(data);
    if (pending_.size() > kBufferSize) return Flush();
    return {};
  }
  Error Flush() override {
    if (aborted_) return Error::New("http: response aborted");
    if (!status_set_) WriteHeader(200);
    std::string out;
    if (!header_sent_) {
      // A length the handler declared is sent as it is; otherwise the body
      // streams chunked.
      declared_length_ = DeclaredLength();
      chunked_ = declared_length_ < 0 && BodyAllowed(status_) && !is_head_;
      out = HeaderBlock(declared_length_);
      header_sent_ = true;
    }
    if (!pending_.empty()) {
      AppendChunk(&out, pending_);
      pending_.clear();
    }
    if (out.empty()) return {};
    return WriteRaw(std::move(out));
  }
  int Status() const override { return status_; }
  std::size_t Size() const override { return size_; }
  bool HeaderSent() const override { return header_sent_; }
  bool Written() const override { return written_; }
  void AbortResponse() override {
    aborted_ = true;
    keep_alive_ = false;
    pending_.clear();
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    idle_ = false;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    server_->Remove(shared_from_this());
  }

 private:
  void ReadHeader() {
    if (closed_) return;
    if (server_->ShuttingDown()) return CloseNow();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(server_->options.max_header_bytes + 4096, UINT32_MAX)));
    parser_->body_limit(boost::none);
    idle_ = true;
    if (server_->options.read_timeout.count() > 0) {
      stream_.expires_after(server_->options.read_timeout);
    } else {
      stream_.expires_never();
    }
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(beast::error_code ec) {
    idle_ = false;
    if (closed_) return;
    if (ec == bhttp::error::header_limit) {
      return Reject(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == beast::error::timeout || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
      return CloseNow();
    }
    if (ec) return Reject(400, "400 Bad Request");

    req_ = Request{};
    req_.method = parser_->method;
    req_.target = parser_->target;
    req_.proto = parser_->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req_.remote_addr = remote_addr_;
    req_.headers = std::move(parser_->headers);
    std::string_view target = req_.target;
    std::size_t q = target.find('?');
    std::string_view raw_path = target.substr(0, q);
    if (q != std::string_view::npos) req_.raw_query = std::string(target.substr(q + 1));
    if (raw_path.empty() || raw_path[0] != '/' || !DecodePath(raw_path, &req_.path)) {
      if (raw_path == "*" && req_.method == "OPTIONS") {
        req_.path = "*";
      } else {
        return Reject(400, "400 Bad Request");
      }
    }
    if (auto len = parser_->content_length()) req_.content_length = static_cast<std::int64_t>(*len);
    else if (!parser_->chunked()) req_.content_length = 0;
    keep_alive_ = parser_->keep_alive() && server_->keep_alives;
    is_head_ = req_.method == "HEAD";
    expect_continue_ = EqualFold(req_.headers.Get("Expect"), "100-continue");

    status_ = 200;
    status_set_ = header_sent_ = chunked_ = written_ = aborted_ = false;
    size_ = 0;
    declared_length_ = -1;
    pending_.clear();
    resp_headers_ = Headers{};
    gone_ = false;

    auto [ctx, cancel] = WithCancel(server_->base);
    req_.ctx = ctx;
    cancel_request_ = cancel;
    req_.body = this;
    body_done_ = parser_->is_done();
    if (body_done_) OnBodyDone();

    {
      std::lock_guard lock(server_->mu);
      ++server_->active_workers;
    }
    std::thread([self = shared_from_this()] {
      self->RunHandler();
      std::lock_guard lock(self->server_->mu);
      --self->server_->active_workers;
      self->server_->cv.notify_all();
    }).detach();
  }

  // Runs on the strand once the request body has been read completely.
  void OnBodyDone() {
    body_done_ = true;
    stream_.expires_never();
    WatchClient();
  }

  // Watches the socket while the handler runs: end of stream or an error
  // means the client went away; data means a pipelined request, which is left
  // for the next read.
  void WatchClient() {
    // Bytes already buffered belong to a pipelined request: the client is there.
    if (closed_ || handler_done_ || buffer_.size() != 0) return;
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          self->watching_ = false;
          if (ec || self->handler_done_ || self->closed_) return;
          char byte;
          ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1,
                             MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;  // pipelined data: the client is still there
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return self->WatchClient();
          self->gone_ = true;
          self->kill_.request_stop();
          self->cancel_request_();
        });
  }

  void RunHandler() {
    std::exception_ptr fault;
    try {
      server_->handler(req_, *this);
    } catch (...) {
      // The router's recovery stage answers faults; this is the last line.
      fault = std::current_exception();
    }
    if (fault && !header_sent_) {
      status_set_ = false;
      pending_.clear();
      resp_headers_ = Headers{};
      WriteHeader(500);
      keep_alive_ = false;
    }
    Error err = Finish();
    if (err) keep_alive_ = false;
    if (!body_done_ && keep_alive_) {
      // A client waiting for "100 Continue" never got it: don't pull the body.
      if (expect_continue_) {
        keep_alive_ = false;
      } else {
        DiscardBody();
      }
    }
    cancel_request_();
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->AfterRequest(); });
  }

  void AfterRequest() {
    handler_done_ = true;
    if (watching_) {
      beast::error_code ec;
      stream_.socket().cancel(ec);
    }
    req_.body = nullptr;
    if (closed_) return;
    if (gone_ || !keep_alive_ || !body_done_ || server_->ShuttingDown()) return Linger();
    handler_done_ = false;
    ReadHeader();
  }

  // Reads and drops what the handler left of the body, up to kMaxDiscard.
  void DiscardBody() {
    auto [ctx, cancel] = WithTimeout(server_->base, std::chrono::seconds(5));
    std::size_t total = 0;
    char buf[8192];
    while (!body_done_) {
      auto n = ReadBody(ctx, buf, sizeof buf);
      if (!n || (total += *n) > kMaxDiscard) {
        keep_alive_ = false;
        break;
      }
      if (*n == 0) break;
    }
    cancel();
  }

  Error Finish() {
    if (aborted_) {
      // A started answer is cut off by closing; an unstarted one becomes a
      // plain failure the client can recognise.
      if (header_sent_) return Error::New("http: response aborted");
      aborted_ = false;
      resp_headers_ = Headers{};
      status_set_ = false;
      WriteHeader(500);
    }
    if (!status_set_) WriteHeader(200);
    if (!header_sent_) {
      header_sent_ = true;
      std::string out = HeaderBlock(static_cast<std::int64_t>(pending_.size()));
      if (BodyAllowed(status_) && !is_head_) out += pending_;
      pending_.clear();
      return WriteRaw(std::move(out));
    }
    // A body shorter than its declared length cannot be framed: the
    // connection closes after it, so the client sees it cut short.
    if (declared_length_ >= 0 && size_ < static_cast<std::size_t>(declared_length_)) {
      keep_alive_ = false;
    }
    std::string out;
    if (!pending_.empty()) AppendChunk(&out, pending_);
    pending_.clear();
    if (chunked_) out += "0\r\n\r\n";
    if (out.empty()) return {};
    return WriteRaw(std::move(out));
  }

  // The Content-Length the handler set for a streamed body, or -1 when it
  // set none (or one that does not parse, which is then ignored).
  std::int64_t DeclaredLength() const {
    if (!BodyAllowed(status_) || is_head_) return -1;
    std::string_view text = resp_headers_.Get("Content-Length");
    std::int64_t n = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
    return n;
  }

  std::string HeaderBlock(std::int64_t content_length) {
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += StatusText(status_);
    out += "\r\n";
    if (!server_->keep_alives || server_->ShuttingDown()) keep_alive_ = false;
    if (content_length < 0 && !chunked_ && BodyAllowed(status_) && !is_head_) keep_alive_ = false;
    const bool has_body = content_length > 0 || (content_length < 0 && chunked_);
    if (has_body && !resp_headers_.Has("Content-Type")) {
      resp_headers_.Set("Content-Type", "text/plain; charset=utf-8");
    }
    for (const auto& [k, v] : resp_headers_.fields()) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
          EqualFold(k, "Connection")) {
        continue;
      }
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!resp_headers_.Has("Date")) {
      out += "Date: ";
      out += HttpDate();
      out += "\r\n";
    }
    if (BodyAllowed(status_)) {
      if (content_length >= 0) {
        out += "Content-Length: ";
        out += std::to_string(content_length);
        out += "\r\n";
      } else if (chunked_) {
        out += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (!keep_alive_) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  void AppendChunk(std::string* out, std::string_view data) {
    if (!chunked_) {
      out->append(data);
      return;
    }
    char len[20];
    auto r = std::to_chars(len, len + sizeof len, data.size(), 16);
    out->append(len, r.ptr);
    out->append("\r\n");
    out->append(data);
    out->append("\r\n");
  }

  // Cancels the socket's pending operations on the strand and waits, with
  // `lock` held on op.mu, for op to report; false when it did not in time
  // (only a stopped I/O service does that).
  bool AbortAndAwait(std::unique_lock<std::mutex>& lock, OpResult& op) {
    lock.unlock();
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().cancel(ec);
    });
    lock.lock();
    return op.cv.wait_for(lock, kAbortWait, [&] { return op.done; });
  }

  // Writes bytes from the worker thread. Bounded by the connection: a client
  // that goes away or a forced close ends the wait.
  Error WriteRaw(std::string data) {
    if (kill_.stop_requested()) return Error::New("write: broken pipe");
    auto holder = std::make_shared<std::string>(std::move(data));
    std::stop_token kill = kill_.get_token();
    auto op = std::make_shared<OpResult>();
    asio::post(stream_.get_executor(), [self = shared_from_this(), holder, op] {
      if (self->closed_) return op->Complete(asio::error::broken_pipe, 0);
      asio::async_write(self->stream_.socket(), asio::buffer(*holder),
                        [op, holder](beast::error_code ec, std::size_t n) { op->Complete(ec, n); });
    });
    std::unique_lock lock(op->mu);
    if (!op->cv.wait(lock, kill, [&] { return op->done; })) {
      if (!AbortAndAwait(lock, *op)) {
        return Error::New("write: connection closed");
      }
    }
    if (op->ec) {
      keep_alive_ = false;
      if (op->ec == asio::error::operation_aborted) return Error::New("write: broken pipe");
      return Error::New("write: " + op->ec.message());
    }
    return {};
  }

  // Runs start(op) on the strand and waits for op, or for ctx (then the
  // socket's pending operations are cancelled and awaited).
  template <class Start>
  Result<std::size_t> RunOnStrand(const Context& ctx, Start start) {
    if (kill_.stop_requested()) return Fail(Error::New("read: connection closed"));
    auto op = std::make_shared<OpResult>();
    asio::post(stream_.get_executor(), [self = shared_from_this(), op, start] {
      if (self->closed_) return op->Complete(asio::error::broken_pipe, 0);
      start(op);
    });
    std::unique_lock lock(op->mu);
    std::stop_token token = ctx.StopToken();
    std::stop_token kill = kill_.get_token();
    std::stop_callback on_kill(kill, [&op] { op->cv.notify_all(); });
    if (!op->cv.wait(lock, token, [&] { return op->done || kill.stop_requested(); }) ||
        !op->done) {
      if (!AbortAndAwait(lock, *op)) {
        return Fail(Error::New("read: connection closed"));
      }
      if (ctx.Err()) return Fail(ctx.Err());
    }
    if (op->ec) {
      keep_alive_ = false;
      if (op->ec == bhttp::error::partial_message || op->ec == asio::error::eof) {
        return Fail(Error::New("unexpected EOF"));
      }
      return Fail(Error::New("read: " + op->ec.message()));
    }
    return op->n;
  }

  // Answers a request that cannot be handled and closes the connection.
  void Reject(int status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out += body;
    auto holder = std::make_shared<std::string>(std::move(out));
    stream_.expires_after(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(*holder),
                      [self = shared_from_this(), holder](beast::error_code, std::size_t) {
                        self->Linger();
                      });
  }

  // Closes the sending side, then drains what the client still sends for a
  // moment so that the last answer is not lost to a reset.
  void Linger() {
    if (closed_) return;
    // The exchange is over: shutdown need not wait for the drain.
    lingering_ = true;
    server_->Changed();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    buffer_.consume(buffer_.size());
    DrainUntilEnd();
  }

  void DrainUntilEnd() {
    stream_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->CloseNow();
                              self->DrainUntilEnd();
                            });
  }

  const std::shared_ptr<Server::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_addr_;
  std::stop_source kill_;

  // Strand state.
  bool idle_ = false;
  bool closed_ = false;
  bool watching_ = false;
  bool handler_done_ = false;
  std::atomic<bool> body_done_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> lingering_{false};

  // Request state, owned by the worker while the handler runs.
  Request req_;
  CancelFunc cancel_request_;
  bool keep_alive_ = true;
  bool is_head_ = false;
  bool expect_continue_ = false;
  Headers resp_headers_;
  int status_ = 200;
  bool status_set_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  std::int64_t declared_length_ = -1;  // set when the header goes out
  bool written_ = false;
  bool aborted_ = false;
  std::size_t size_ = 0;
  std::string pending_;
};

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](
                                                    beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto conn = std::make_shared<Connection>(self, std::move(socket));
      {
        std::lock_guard lock(self->mu);
        if (self->shutting_down || self->closed) return;
        self->connections.insert(conn);
      }
      conn->Start();
    }
    if (!self->ShuttingDown()) self->Accept();
  });
}

void Server::Impl::Remove(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  connections.erase(c);
  cv.notify_all();
}

bool Server::Impl::AllSettled() const {
  for (const auto& c : connections) {
    if (!c->lingering()) return false;
  }
  return true;
}

void Server::Impl::CloseListener() {
  asio::post(ioc, [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor.close(ec);
  });
}

void Server::Impl::StopThreads() {
  {
    // Workers may still wait on socket operations: give them a moment.
    std::unique_lock lock(mu);
    cv.wait_for(lock, kAbortWait, [&] { return active_workers == 0; });
  }
  work.reset();
  ioc.stop();
  for (auto& t : io_threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  io_threads.clear();
  // Close what is left and let the aborted operations complete here, so that
  // no handler keeps a connection (and through it this server) alive.
  std::vector<std::shared_ptr<Connection>> left;
  {
    std::lock_guard lock(mu);
    left.assign(connections.begin(), connections.end());
  }
  for (auto& c : left) asio::post(c->executor(), [c] { c->CloseNow(); });
  ioc.restart();
  ioc.poll();
  std::lock_guard lock(mu);
  connections.clear();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  Close();
  impl_->StopThreads();
}

const ServerOptions& Server::options() const { return impl_->options; }

Result<std::uint16_t> Server::Listen() {
  const std::string& addr = impl_->options.address;
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Fail(Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::resolver resolver(impl_->ioc);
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
    impl_->base = base;
  }
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->Accept();
  for (int i = 0; i < std::max(1, impl_->options.io_threads); ++i) {
    impl_->io_threads.emplace_back([impl = impl_] {
      // A fault in one completion handler must not take the process down;
      // the connection it belonged to is abandoned, the others go on.
      while (true) {
        try {
          impl->ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http server: I/O handler failed: %s\n", e.what());
        }
      }
    });
  }
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->shutting_down || impl_->closed; });
  return ErrServerClosed;
}

Error Server::ListenAndServe(const Context& base) {
  auto port = Listen();
  if (!port) return port.error();
  return Serve(base);
}

Error Server::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<Impl::Connection>> conns;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
    impl_->cv.notify_all();
    conns.assign(impl_->connections.begin(), impl_->connections.end());
    for (auto& fn : impl_->on_shutdown) std::thread(fn).detach();
  }
  impl_->CloseListener();
  for (auto& c : conns) c->CloseIfIdle();

  std::unique_lock lock(impl_->mu);
  // Connections finishing their request close themselves now; re-check idle
  // ones periodically, as a request may have ended between the checks.
  while (!impl_->AllSettled()) {
    if (impl_->cv.wait_for(lock, ctx.StopToken(), std::chrono::milliseconds(50),
                           [&] { return impl_->AllSettled(); })) {
      break;
    }
    if (ctx.Done()) {
      lock.unlock();
      Close();
      return ctx.Err();
    }
    for (const auto& c : impl_->connections) c->CloseIfIdle();
  }
  lock.unlock();
  impl_->StopThreads();
  return {};
}

void Server::Close() {
  std::vector<std::shared_ptr<Impl::Connection>> conns;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->cv.notify_all();
    conns.assign(impl_->connections.begin(), impl_->connections.end());
  }
  impl_->CloseListener();
  for (auto& c : conns) c->Kill();
}

void Server::SetKeepAlivesEnabled(bool enabled) { impl_->keep_alives = enabled; }

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->on_shutdown.push_back(std::move(fn));
}

}  // namespace platform::http
