#include "platform/http/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/http/internal/curl_pool.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/strings/ascii.h"
#include "platform/sync/blocking.h"
#include "platform/timefmt/duration.h"

namespace platform::http {

namespace {

using internal::CurlPool;
using internal::SlistPtr;
using internal::Slot;
using Kind = TransportError::Kind;

// How long one wait for socket activity may last. Cancellation does not
// depend on it: the context's end wakes the wait at once.
constexpr int kPollTimeoutMs = 1000;

Kind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return Kind::kBadRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::kResolve;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect timeout is set
      return Kind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return Kind::kTls;
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_UPLOAD_FAILED:
      return Kind::kSend;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return Kind::kReceive;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return Kind::kProtocol;
    default:
      return Kind::kOther;
  }
}

// "Get", "Post": the method as the start of an error text.
std::string Op(std::string_view method) {
  if (method.empty()) return {};
  return method.front() + strings::ToLower(method.substr(1));
}

Error NewTransportError(Kind kind, std::string text) {
  return Error::WithPayload(std::move(text), TransportError{kind});
}

bool IsTokenChar(char c) {
  if (strings::IsAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

bool IsFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Collects the first failing curl_easy_setopt of a series.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  template <class T>
  void Set(CURLoption option, T value, const char* name) {
    if (rc_ != CURLE_OK) return;
    rc_ = curl_easy_setopt(easy_, option, value);
    if (rc_ != CURLE_OK) name_ = name;
  }
  CURLcode rc() const { return rc_; }
  const char* name() const { return name_; }

 private:
  CURL* const easy_;
  CURLcode rc_ = CURLE_OK;
  const char* name_ = "";
};
#define PLATFORM_SETOPT(options, option, value) (options).Set(option, value, #option)

// One exchange on one pooled slot: configured and started by Start, driven
// by the caller's thread in WaitForHeader and Read, and ended by Finish,
// which gives the slot back. Not thread-safe; owned by the call, then by the
// response body.
class Exchange {
 public:
  Exchange(std::shared_ptr<CurlPool> pool, std::unique_ptr<Slot> slot,
           const CurlTransportOptions& options, OutboundRequest& request, std::string text_url)
      : pool_(std::move(pool)),
        slot_(std::move(slot)),
        options_(options),
        ctx_(request.ctx),
        op_(Op(request.method)),
        text_url_(std::move(text_url)),
        body_(std::move(request.body)) {}

  ~Exchange() { Finish(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Configures the easy handle for request and adds it to the slot's multi
  // handle; nothing is sent before WaitForHeader.
  Error Start(const OutboundRequest& request) {
    CURL* easy = slot_->easy.get();
    if (Error err = Configure(request)) return err;
    CURLMcode mc = curl_multi_add_handle(slot_->multi.get(), easy);
    if (mc != CURLM_OK) return MultiError(mc);
    added_ = true;
    // The context's end interrupts a wait in curl_multi_poll at once.
    CURLM* multi = slot_->multi.get();
    guard_.emplace(ctx_, [multi] { (void)curl_multi_wakeup(multi); });
    return {};
  }

  // Drives the transfer until the final response's header part is in.
  Error WaitForHeader() {
    if (Error err = Advance(nullptr, [this] { return header_done_ || done_; })) return err;
    if (done_ && result_ != CURLE_OK) return TransferError();
    if (status_code_ == 0) {
      return NewTransportError(Kind::kProtocol, Text("server sent no HTTP response"));
    }
    return {};
  }

  // Reads body bytes, driving the transfer while none are buffered. Ends
  // with the request's context and with ctx, whichever ends first.
  Result<std::size_t> Read(const Context& ctx, std::span<char> out) {
    if (out.empty()) return std::size_t{0};
    const Context* read_ctx = ctx.impl() == ctx_.impl() ? nullptr : &ctx;
    std::optional<CancelGuard> read_guard;
    while (Buffered() == 0) {
      if (done_) {
        if (result_ != CURLE_OK) return Fail(TransferError());
        return std::size_t{0};
      }
      if (paused_) {
        paused_ = false;
        CURLcode rc = curl_easy_pause(slot_->easy.get(), CURLPAUSE_CONT);
        if (rc != CURLE_OK) return Fail(EasyError(rc));
        continue;  // resuming may have delivered what libcurl held back
      }
      if (read_ctx && !read_guard) {
        CURLM* multi = slot_->multi.get();
        read_guard.emplace(*read_ctx, [multi] { (void)curl_multi_wakeup(multi); });
      }
      if (Error err = Advance(read_ctx, [this] { return Buffered() > 0 || done_; })) {
        return Fail(err);
      }
    }
    std::size_t n = std::min(out.size(), Buffered());
    std::memcpy(out.data(), buffer_.data() + offset_, n);
    offset_ += n;
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
    return n;
  }

  // Whether the whole body is already buffered (a small or bodiless answer).
  bool Complete() const { return done_ && result_ == CURLE_OK; }
  // The buffered body, for a complete exchange.
  std::string TakeBuffered() {
    std::string out = buffer_.substr(offset_);
    buffer_.clear();
    offset_ = 0;
    return out;
  }

  // Ends the exchange (aborting an unfinished transfer, which drops its
  // connection) and gives the slot back. Idempotent.
  void Finish() {
    guard_.reset();
    if (!slot_) return;
    // Only a transfer that ran to its clean end leaves its handles fit for
    // another: after a failure (a refused redirect, say) libcurl may keep
    // per-transfer state that a reset does not clear and that makes every
    // later setup of the handle fail. An unfinished transfer has lost its
    // connection anyway.
    bool reusable = done_ && result_ == CURLE_OK;
    if (added_) {
      reusable = curl_multi_remove_handle(slot_->multi.get(), slot_->easy.get()) == CURLM_OK && reusable;
      added_ = false;
    }
    pool_->Release(std::move(slot_), reusable);
  }

  int status_code() const { return status_code_; }
  std::string status() const {
    std::string reason = reason_.empty() ? std::string(StatusText(status_code_)) : reason_;
    return std::to_string(status_code_) + " " + reason;
  }
  const std::string& proto() const { return proto_; }
  Headers& headers() { return headers_; }

 private:
  std::string Text(std::string_view detail) const {
    return fmt::format("{} \"{}\": {}", op_, text_url_, detail);
  }
  Error EasyError(CURLcode rc) const {
    // libcurl keeps each answer header line in a buffer capped at 100 KiB
    // and reports a longer line as "Out of memory", which would send an
    // operator looking for a leak: name the server's fault instead.
    if (rc == CURLE_OUT_OF_MEMORY && !header_done_ && status_code_ != 0) {
      return NewTransportError(Kind::kProtocol,
                               Text("the answer's headers are too large (libcurl: Out of memory)"));
    }
    std::string_view detail = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(rc);
    return NewTransportError(KindOf(rc), Text(detail));
  }
  Error MultiError(CURLMcode mc) const {
    return NewTransportError(Kind::kOther, Text(curl_multi_strerror(mc)));
  }
  Error TransferError() const {
    // A refused redirect or a failing request body source is the cause,
    // not libcurl's abort.
    if (refused_) return refused_;
    if (upload_error_) return Wrap(upload_error_, fmt::format("{} \"{}\"", op_, text_url_));
    return EasyError(result_);
  }
  Error ContextError(const Context& ctx) const {
    return Wrap(ctx.Err(), fmt::format("{} \"{}\"", op_, text_url_));
  }

  std::size_t Buffered() const { return buffer_.size() - offset_; }

  // Runs the transfer until ready() holds, the transfer ends, the request's
  // context or read_ctx (when given) ends, or nothing has moved for the
  // stall limit.
  template <class Ready>
  Error Advance(const Context* read_ctx, Ready ready) {
    CURLM* multi = slot_->multi.get();
    std::uint64_t seen = moved_;
    Clock::time_point last_move = Clock::now();
    while (true) {
      if (ctx_.Done()) return ContextError(ctx_);
      if (read_ctx && read_ctx->Done()) return ContextError(*read_ctx);
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return MultiError(mc);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy.get()) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready()) return {};
      const Clock::time_point now = Clock::now();
      if (moved_ != seen) {
        seen = moved_;
        last_move = now;
      } else if (now - last_move >= options_.stall_timeout) {
        return NewTransportError(
            Kind::kStalled,
            Text(fmt::format("no data from the server for {}",
                             FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 options_.stall_timeout)))));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          options_.stall_timeout - (now - last_move));
      const int wait_ms =
          static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, kPollTimeoutMs));
      AboutToBlock();
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return MultiError(mc);
    }
  }

  Error Configure(const OutboundRequest& request) {
    CURL* easy = slot_->easy.get();
    error_buffer_[0] = '\0';
    EasyOptions o(easy);
    PLATFORM_SETOPT(o, CURLOPT_ERRORBUFFER, error_buffer_);
    PLATFORM_SETOPT(o, CURLOPT_URL, request.url.c_str());
    // The path goes out as written: ids in segments keep their encoding.
    PLATFORM_SETOPT(o, CURLOPT_PATH_AS_IS, 1L);
    PLATFORM_SETOPT(o, CURLOPT_PROTOCOLS_STR, "http,https");
    PLATFORM_SETOPT(o, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    PLATFORM_SETOPT(o, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
    PLATFORM_SETOPT(o, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    PLATFORM_SETOPT(o, CURLOPT_NOSIGNAL, 1L);
    PLATFORM_SETOPT(o, CURLOPT_TIMEOUT_MS, 0L);
    PLATFORM_SETOPT(o, CURLOPT_CONNECTTIMEOUT_MS,
                    static_cast<long>(options_.connect_timeout.count()));
    PLATFORM_SETOPT(o, CURLOPT_SSL_VERIFYPEER, 1L);
    PLATFORM_SETOPT(o, CURLOPT_SSL_VERIFYHOST, 2L);
    PLATFORM_SETOPT(o, CURLOPT_TCP_KEEPALIVE, 1L);
    PLATFORM_SETOPT(o, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    PLATFORM_SETOPT(o, CURLOPT_BUFFERSIZE, 64L * 1024);
    PLATFORM_SETOPT(o, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    PLATFORM_SETOPT(o, CURLOPT_HEADERDATA, static_cast<void*>(this));
    PLATFORM_SETOPT(o, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
    PLATFORM_SETOPT(o, CURLOPT_WRITEDATA, static_cast<void*>(this));
    ConfigureMethod(o, request.method);
    if (o.rc() == CURLE_OK) {
      if (Error err = BuildHeaderList(request)) return err;
      PLATFORM_SETOPT(o, CURLOPT_HTTPHEADER, header_list_.get());
    }
    if (o.rc() != CURLE_OK) {
      return NewTransportError(Kind::kBadRequest,
                               Text(fmt::format("{}: {}", o.name(), curl_easy_strerror(o.rc()))));
    }
    return {};
  }

  bool HasBody() const { return !std::holds_alternative<std::monostate>(body_); }

  std::int64_t BodyLength() const {
    if (const auto* bytes = std::get_if<std::string>(&body_)) {
      return static_cast<std::int64_t>(bytes->size());
    }
    if (const auto* stream = std::get_if<StreamBody>(&body_)) return stream->length;
    return 0;
  }

  // libcurl keeps a custom method string on the requests that follow a
  // redirect, so GET, HEAD, POST and PUT use libcurl's own modes, which
  // switch to GET where a redirect calls for it.
  void ConfigureMethod(EasyOptions& o, const std::string& method) {
    auto set_body = [&](CURLoption size_option) {
      PLATFORM_SETOPT(o, CURLOPT_READFUNCTION, &Exchange::OnRead);
      PLATFORM_SETOPT(o, CURLOPT_READDATA, static_cast<void*>(this));
      PLATFORM_SETOPT(o, CURLOPT_SEEKFUNCTION, &Exchange::OnSeek);
      PLATFORM_SETOPT(o, CURLOPT_SEEKDATA, static_cast<void*>(this));
      o.Set(size_option, static_cast<curl_off_t>(BodyLength()), "body size");
    };
    if (method == "HEAD") {
      PLATFORM_SETOPT(o, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
      PLATFORM_SETOPT(o, CURLOPT_UPLOAD, 1L);
      set_body(CURLOPT_INFILESIZE_LARGE);
    } else if (method == "POST" || HasBody()) {
      posted_ = true;
      PLATFORM_SETOPT(o, CURLOPT_POST, 1L);
      set_body(CURLOPT_POSTFIELDSIZE_LARGE);
      if (method != "POST") PLATFORM_SETOPT(o, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      PLATFORM_SETOPT(o, CURLOPT_HTTPGET, 1L);
      if (method != "GET") PLATFORM_SETOPT(o, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  // The caller's headers, and empty entries that stop libcurl from adding
  // its own Accept, Expect and (for POST) form Content-Type.
  Error BuildHeaderList(const OutboundRequest& request) {
    auto append = [&](const std::string& line) {
      // Appending returns the list's head, or nullptr (the list intact) when
      // out of memory.
      curl_slist* head = curl_slist_append(header_list_.get(), line.c_str());
      if (head == nullptr) return false;
      if (!header_list_) header_list_.reset(head);
      return true;
    };
    auto fail = [&] { return NewTransportError(Kind::kOther, Text("out of memory")); };
    for (const auto& [name, value] : request.headers.fields()) {
      // Value-less headers use libcurl's "Name;" form.
      if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail();
    }
    for (const char* name : {"Accept", "Expect"}) {
      if (!request.headers.Has(name) && !append(std::string(name) + ":")) return fail();
    }
    if (!request.headers.Has("Content-Type") && !append("Content-Type:")) {
      return fail();
    }
    return {};
  }

  // ---- libcurl callbacks, called from within curl_multi_perform.

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    self->moved_ += size * count;
    self->HeaderLine(std::string_view(data, size * count));
    // Any other count aborts the transfer.
    return self->refused_ ? 0 : size * count;
  }

  // Whether following a redirect with this status sends the request body
  // again: libcurl re-sends it on 307 and 308, and on 301 and 302 for all
  // but a POST, which becomes a GET; a 303 always becomes a GET.
  bool RedirectResendsBody(int status) const {
    if (!HasBody()) return false;
    if (status == 307 || status == 308) return true;
    return (status == 301 || status == 302) && !posted_;
  }

  // Called at the end of the header part of a redirect that libcurl is
  // about to follow: refuses one that would take the request body to
  // another origin.
  void CheckRedirect() {
    if (!RedirectResendsBody(status_code_)) return;
    char* current = nullptr;
    if (curl_easy_getinfo(slot_->easy.get(), CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
        current == nullptr) {
      current = nullptr;
    }
    const std::string here = current ? Origin(current, {}) : std::string();
    const std::string there = current ? Origin(current, Trim(headers_.Get("Location"))) : std::string();
    if (!here.empty() && here == there) return;
    refused_ = NewTransportError(
        Kind::kProtocol,
        Text(fmt::format("refusing to follow a {} redirect to another origin ({}): it would send "
                         "the request body there",
                         status_code_, there.empty() ? "unknown" : there)));
  }

  // "scheme://host:port" of base, or of location resolved against base
  // when location is given; "" when either does not parse.
  static std::string Origin(const char* base, std::string_view location) {
    struct UrlDeleter {
      void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return {};
    if (!location.empty() &&
        curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) {
      return {};
    }
    std::string origin;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* value = nullptr;
      if (curl_url_get(url.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK || !value) return {};
      origin += part == CURLUPART_SCHEME ? strings::ToLower(value) + "://"
                : part == CURLUPART_HOST ? strings::ToLower(value) + ":"
                                         : std::string(value);
      curl_free(value);
    }
    return origin;
  }

  void HeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new response: an interim one, a redirect or the final one.
      headers_ = Headers();
      header_done_ = false;
      std::string_view rest = Trim(line);
      std::size_t sp = rest.find(' ');
      proto_ = std::string(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : Trim(rest.substr(sp + 1));
      int code = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
      status_code_ = ec == std::errc() ? code : 0;
      reason_ = std::string(Trim(std::string_view(end, rest.data() + rest.size() - end)));
      return;
    }
    std::string_view trimmed = Trim(line);
    if (trimmed.empty()) {
      header_done_ = IsFinal();
      if (!header_done_ && IsFollowedRedirect()) CheckRedirect();
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
      // A folded line continues the previous field.
      const auto& last = headers_.fields().back();
      std::string name = last.first;
      std::vector<std::string_view> values = headers_.Values(name);
      std::string joined = std::string(values.back()) + " " + std::string(trimmed);
      headers_.Del(name);
      for (std::size_t i = 0; i + 1 < values.size(); ++i) headers_.Add(name, values[i]);
      headers_.Add(name, joined);
      return;
    }
    std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return;
    headers_.Add(Trim(trimmed.substr(0, colon)), Trim(trimmed.substr(colon + 1)));
  }

  // Whether the header part just ended belongs to the response the caller
  // gets: not an interim 1xx, and not a redirect that libcurl will follow.
  bool IsFinal() const { return status_code_ >= 200 && !IsFollowedRedirect(); }

  // Whether the header part just ended is a redirect libcurl will follow.
  bool IsFollowedRedirect() const {
    bool redirect = status_code_ >= 300 && status_code_ < 400 && status_code_ != 304 &&
                    !Trim(headers_.Get("Location")).empty();
    return redirect && options_.max_redirects > 0;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    // Body bytes come only with the final response.
    self->header_done_ = true;
    if (self->Buffered() >= self->options_.body_buffer_bytes) {
      // libcurl keeps these bytes and stops reading the connection until
      // the reader has made room and resumes the transfer.
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->offset_ > 0 && self->offset_ >= self->buffer_.size() / 2) {
      self->buffer_.erase(0, self->offset_);
      self->offset_ = 0;
    }
    self->buffer_.append(data, size * count);
    self->moved_ += size * count;
    return size * count;
  }

  static size_t OnRead(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::span<char> out(data, size * count);
    if (auto* bytes = std::get_if<std::string>(&self->body_)) {
      std::size_t n = std::min(out.size(), bytes->size() - self->upload_offset_);
      std::memcpy(out.data(), bytes->data() + self->upload_offset_, n);
      self->upload_offset_ += n;
      self->moved_ += n;
      return n;
    }
    if (auto* stream = std::get_if<StreamBody>(&self->body_)) {
      auto n = stream->source->Read(self->ctx_, out);
      if (!n) {
        self->upload_error_ = n.error();
        return CURL_READFUNC_ABORT;
      }
      self->upload_offset_ += *n;
      self->moved_ += *n;
      return *n;
    }
    return 0;
  }

  // libcurl rewinds the body to send it again after a 307 or 308 redirect;
  // bytes in memory can be, a stream already read cannot.
  static int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Exchange*>(user);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    if (std::holds_alternative<StreamBody>(self->body_) && self->upload_offset_ != 0) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->upload_offset_ = 0;
    return CURL_SEEKFUNC_OK;
  }

  const std::shared_ptr<CurlPool> pool_;
  std::unique_ptr<Slot> slot_;
  // A copy: the exchange may outlive the transport.
  const CurlTransportOptions options_;
  const Context ctx_;
  const std::string op_;
  const std::string text_url_;
  RequestBody body_;
  SlistPtr header_list_;
  std::optional<CancelGuard> guard_;
  char error_buffer_[CURL_ERROR_SIZE];
  bool added_ = false;

  // Transfer state, written by the callbacks and Advance.
  bool header_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t upload_offset_ = 0;
  Error upload_error_;
  Error refused_;        // a redirect refused by CheckRedirect
  bool posted_ = false;  // sent as a POST, which libcurl turns into a GET on 301 and 302
  std::uint64_t moved_ = 0;  // bytes received and sent so far, for the stall limit

  // The current response's header part.
  int status_code_ = 0;
  std::string proto_;
  std::string reason_;
  Headers headers_;
};

// A response body read from the network as the caller takes it.
class NetworkBody final : public Body {
 public:
  explicit NetworkBody(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

 protected:
  Result<std::size_t> DoRead(const Context& ctx, std::span<char> out) override {
    return exchange_->Read(ctx, out);
  }
  Error DoClose() override {
    exchange_->Finish();
    return {};
  }

 private:
  std::unique_ptr<Exchange> exchange_;
};

// The body length the answer declares: 0 for answers that have no body, the
// Content-Length otherwise (for HEAD the length a GET would get), -1 when
// unknown.
std::int64_t DeclaredLength(std::string_view method, int status, const Headers& headers) {
  if (method != "HEAD" && (status < 200 || status == 204 || status == 304)) return 0;
  if (!headers.Get("Transfer-Encoding").empty()) return -1;
  std::string_view text = Trim(headers.Get("Content-Length"));
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return -1;
  return n;
}

class CurlTransport final : public RoundTripper {
 public:
  explicit CurlTransport(CurlTransportOptions options)
      : options_(std::move(options)),
        pool_(std::make_shared<CurlPool>(options_.max_idle_conns_per_host,
                                         options_.idle_conn_timeout)) {}

  Result<Response> RoundTrip(OutboundRequest& request) override {
    const std::string op = Op(request.method);
    // 1. Check what goes on the wire before anything is sent.
    auto url = ParseURL(request.url);
    if (!url) {
      std::string shown =
          request.confidential ? request.url.substr(0, request.url.find('?')) : request.url;
      return Fail(NewTransportError(
          Kind::kBadRequest,
          fmt::format("{} \"{}\": {}", op, shown, url.error().Innermost().Text())));
    }
    const std::string text_url = url->Redacted(request.confidential);
    if (!IsToken(request.method)) {
      return Fail(NewTransportError(
          Kind::kBadRequest, fmt::format("net/http: invalid method \"{}\"", request.method)));
    }
    for (const auto& [name, value] : request.headers.fields()) {
      if (!IsToken(name)) {
        return Fail(NewTransportError(
            Kind::kBadRequest, fmt::format("net/http: invalid header field name \"{}\"", name)));
      }
      if (!IsFieldValue(value)) {
        return Fail(NewTransportError(
            Kind::kBadRequest,
            fmt::format("net/http: invalid header field value for \"{}\"", name)));
      }
    }
    if (request.ctx.Done()) {
      return Fail(Wrap(request.ctx.Err(), fmt::format("{} \"{}\"", op, text_url)));
    }

    // 2. Take a pooled connection to the host and start the transfer.
    std::string key = url->scheme + "://" + strings::ToLower(url->host) + ":" +
                      (url->port.empty() ? std::string(DefaultPort(url->scheme)) : url->port);
    std::unique_ptr<Slot> slot = pool_->Acquire(key);
    if (!slot) {
      return Fail(NewTransportError(
          Kind::kOther, fmt::format("{} \"{}\": cannot create a libcurl handle", op, text_url)));
    }
    auto exchange = std::make_unique<Exchange>(pool_, std::move(slot), options_, request, text_url);
    if (Error err = exchange->Start(request)) return Fail(err);

    // 3. Wait for the header part; the body stays on the connection.
    if (Error err = exchange->WaitForHeader()) return Fail(err);
    Response response;
    response.status_code = exchange->status_code();
    response.status = exchange->status();
    response.proto = exchange->proto();
    response.headers = std::move(exchange->headers());
    response.content_length =
        DeclaredLength(request.method, response.status_code, response.headers);
    if (exchange->Complete()) {
      // The whole answer is in: give the connection back now.
      response.body = NewBytesBody(exchange->TakeBuffered());
      exchange->Finish();
    } else {
      response.body = std::make_unique<NetworkBody>(std::move(exchange));
    }
    return response;
  }

 private:
  const CurlTransportOptions options_;
  const std::shared_ptr<CurlPool> pool_;
};

}  // namespace

std::unique_ptr<RoundTripper> NewCurlTransport(CurlTransportOptions options) {
  return std::make_unique<CurlTransport>(std::move(options));
}

}  // namespace platform::http
