#include "tools/remote/storage-client/client.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "platform/errors/crash.h"
#include "platform/http/client.h"
#include "platform/http/multipart_writer.h"
#include "platform/http/url.h"
#include "platform/io/pipe.h"
#include "platform/json/encode.h"
#include "platform/sync/channel.h"
#include "platform/sync/task_group.h"
#include "tools/authentication/authentication.h"
#include "tools/remote/logger_transport.h"

namespace tools::remote::storage_client {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Wrap;
using platform::http::RequestBuilder;
using platform::http::Response;

const Error ErrFileNotFound = Error::New("file not found");

namespace {

// A retry of an upload whose one-pass stream an earlier attempt already read
// from: what is left of it is not the file.
const Error ErrFileStreamConsumed =
    Error::New("the file stream was partly read by an earlier attempt and cannot be sent again");

// Pieces in which an upload copies the file into the body.
constexpr std::size_t kCopyPiece = 64 * 1024;

// What tells one operation's request apart from another's.
struct Op {
  std::string_view word;    // the operation's word in its messages: "GetFileInfo"
  std::string_view method;  // "GET", "PUT", "POST", "DELETE"
  std::string_view step;    // the send's word in the transport message: "Get"
  bool identify = true;     // sends Module-Name and Authentication
};

std::string TransportMessage(const Op& op) {
  return fmt::format("tools storage_client client {} {} failed", op.word, op.step);
}
std::string StatusMessage(const Op& op) {
  return fmt::format("tools storage_client client {} response failed", op.word);
}
std::string DoMessage(const Op& op) {
  return fmt::format("tools storage_client client {} Do failed", op.word);
}

constexpr Op kDelete{"Delete", "DELETE", "Delete"};
constexpr Op kGetFileInfo{"GetFileInfo", "GET", "Get"};
constexpr Op kGetFromStatic{"GetFromStatic", "GET", "Get"};
constexpr Op kGetFromStorage{"Get", "GET", "Get"};
constexpr Op kHealthCheck{"HealthCheck", "GET", "Get", false};
constexpr Op kMakePermanent{"MakePermanent", "POST", "Post"};
constexpr Op kMakeTmp{"MakeTmp", "POST", "Post"};
constexpr Op kMoveToStaticStorage{"MoveToStaticStorage", "POST", "Post"};
constexpr Op kPutFile{"PutFile", "PUT", "Put"};
constexpr Op kPutFileTmp{"PutFileTmp", "PUT", "Put", false};
constexpr Op kSaveFileToBucket{"SaveFileToBucket", "POST", "Post"};
constexpr Op kUnpackZip{"UnpackZip", "POST", "Post"};

// The query with every "zip" parameter replaced by one with value.
std::string WithZip(std::string_view raw_query, bool zip) {
  std::string out;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    std::string_view key = pair.substr(0, pair.find('='));
    if (key == "zip" || pair.empty()) continue;
    out.append(pair).append("&");
  }
  return out + (zip ? "zip=true" : "zip=false");
}

// The URL of an operation: base_url with its path replaced by "/" + path
// (already escaped), its query kept (and its zip parameter set when given).
Result<std::string> OperationURL(const std::string& base_url, const std::string& path,
                                 std::optional<bool> zip) {
  auto url = platform::http::ParseURL(base_url);
  if (!url) return Fail(url.error());
  url->path = "/" + path;
  if (zip) url->raw_query = WithZip(url->raw_query, *zip);
  url->fragment.clear();
  return url->String();
}

// A reader that lets a waiting task know when the reading begins, so that
// an upload reads its file only once the request body is being sent.
class StartSignallingReader final : public platform::io::Reader {
 public:
  StartSignallingReader(std::unique_ptr<platform::io::Reader> inner,
                        std::shared_ptr<platform::Channel<bool>> started)
      : inner_(std::move(inner)), started_(std::move(started)) {}
  // Destroyed unread: the waiting task learns that no reading will come.
  ~StartSignallingReader() override { started_->Close(); }

  Result<std::size_t> Read(const Context& ctx, std::span<char> out) override {
    if (!signalled_) {
      signalled_ = true;
      bool value = true;
      (void)started_->TrySend(value);
    }
    return inner_->Read(ctx, out);
  }

 private:
  std::unique_ptr<platform::io::Reader> inner_;
  std::shared_ptr<platform::Channel<bool>> started_;
  bool signalled_ = false;
};

class client final : public Interface {
 public:
  client(HTTPClientService& http, const ResolverFactory& resolvers, std::string serviceName,
         const tools::Logger& logger)
      : httpClient_(http),
        DiscoveryWrapper_(resolvers(kStorageServiceName, logger)),
        serviceName_(std::move(serviceName)),
        logger_(logger) {
    if (!DiscoveryWrapper_) platform::Crash("storage_client NewClient DiscoveryWrapper is nil!");
  }

  Error Delete(const Context& ctx, std::string_view path) override {
    return Simple(ctx, kDelete, "api/module/v1/storage/" + EscapePath(path), {});
  }

  Result<ResponseFileMeta> GetFileInfo(const Context& ctx, std::string_view path) override {
    return Meta(ctx, kGetFileInfo, "api/module/v1/storage-meta/" + EscapePath(path), {});
  }

  Result<Download> GetFromStatic(const Context& ctx, std::string_view path, bool zip) override {
    return Get(ctx, kGetFromStatic, "api/module/v1/static/" + EscapePath(path), zip, false);
  }

  Result<Download> GetFromStorage(const Context& ctx, std::string_view path, bool zip) override {
    return Get(ctx, kGetFromStorage, "api/module/v1/storage/" + EscapePath(path), zip, true);
  }

  Error HealthCheck(const Context& ctx) override {
    Error err = DiscoveryWrapper_->Do(ctx, [&](const Context& c, const std::string& base) {
      // Any answer means the module is up, whatever its status.
      auto resp = Send(c, base, kHealthCheck, "api/health-check", std::nullopt, {});
      return std::pair{!resp.has_value(),
                       resp ? Error() : Wrap(resp.error(), TransportMessage(kHealthCheck))};
    });
    return Wrap(err, DoMessage(kHealthCheck));
  }

  Error MakePermanent(const Context& ctx, std::string_view path) override {
    return Simple(ctx, kMakePermanent, "api/module/v1/storage/make-permanent/" + EscapePath(path),
                  {});
  }

  Error MakeTmp(const Context& ctx, std::string_view path,
                std::int64_t time_to_live_nanoseconds) override {
    const RequestMakeTemporary body{time_to_live_nanoseconds};
    return Simple(ctx, kMakeTmp, "api/module/v1/storage/make-temporary/" + EscapePath(path),
                  [&](RequestBuilder& rb) { rb.SetBody(body); });
  }

  Result<ResponseFileMeta> MoveToStaticStorage(const Context& ctx,
                                               const RequestMoveToStaticStorage& request) override {
    const std::string path =
        "api/module/v1/storage/move-to-static/" + EscapePath(request.RelativeStaticPath);
    ResponseFileMeta out;
    Error err = DiscoveryWrapper_->Do(ctx, [&](const Context& c, const std::string& base) {
      auto bytes = platform::json::Marshal(request);
      if (!bytes) {
        return std::pair{true,
                         Wrap(bytes.error(),
                              "tools storage_client client MoveToStaticStorage Marshal failed")};
      }
      // Raw bytes without a content type of their own: the client sniffs one.
      return Exchange(c, base, kMoveToStaticStorage, path, &out,
                      [&](RequestBuilder& rb) { rb.SetBody(std::move(*bytes)); });
    });
    if (err) return Fail(Wrap(err, DoMessage(kMoveToStaticStorage)));
    return out;
  }

  Result<ResponseFileMeta> PutFile(const Context& ctx, const RequestPutFile& request) override {
    return Upload(ctx, kPutFile, "api/module/v1/persistent-storage", request, std::nullopt);
  }

  Result<ResponseFileMeta> PutFileTmp(const Context& ctx,
                                      const RequestPutFileTmp& request) override {
    return Upload(ctx, kPutFileTmp, "api/module/v1/storage", request.PutFile,
                  request.TimeToLiveNanoseconds);
  }

  Result<ResponseFileMeta> SaveFileToBucket(const Context& ctx, std::string_view path) override {
    return Meta(ctx, kSaveFileToBucket, "api/module/v1/storage/save-to-bucket/" + EscapePath(path),
                {});
  }

  Result<ResponseFileMeta> UnpackZip(const Context& ctx, std::string_view path) override {
    return Meta(ctx, kUnpackZip, "api/module/v1/storage/unpack/" + EscapePath(path), {});
  }

 private:
  using Prepare = std::function<void(RequestBuilder&)>;

  // Sends one request of op to path on base_url. Fails (without the
  // operation's wrap) when the URL does not parse or no answer is read.
  Result<Response> Send(const Context& ctx, const std::string& base_url, const Op& op,
                        const std::string& path, std::optional<bool> zip,
                        const Prepare& prepare) const {
    auto url = OperationURL(base_url, path, zip);
    if (!url) return Fail(url.error());
    RequestBuilder rb = httpClient_.GetClient().R();
    rb.SetContext(ctx);
    if (op.identify) {
      rb.SetHeader("Module-Name", serviceName_);
      rb.SetHeader("Authentication", tools::authentication::MustGetAuthenticatedInfoAsBase64(ctx));
    }
    if (prepare) prepare(rb);
    return rb.Execute(op.method, *url);
  }

  // One attempt of op: the send and the classification of its outcome.
  // *out, when given, receives the decoded answer of a 200.
  std::pair<bool, Error> Exchange(const Context& ctx, const std::string& base_url, const Op& op,
                                  const std::string& path, ResponseFileMeta* out,
                                  const Prepare& prepare) const {
    ResponseFileMeta meta;
    auto resp = Send(ctx, base_url, op, path, std::nullopt, [&](RequestBuilder& rb) {
      if (prepare) prepare(rb);
      if (out) rb.SetResult(&meta);
    });
    if (!resp) return {true, Wrap(resp.error(), TransportMessage(op))};
    if (resp->status_code != 200) return {false, StatusError(ctx, op, *resp, true)};
    if (out) *out = std::move(meta);
    return {false, {}};
  }

  // "status code <status> - response <body>" wrapped with op's message;
  // the body is left out when it was left unread.
  Error StatusError(const Context& ctx, const Op& op, Response& resp, bool body_read) const {
    std::string body;
    if (body_read && resp.body) {
      if (auto bytes = platform::http::TakeBytes(*resp.body)) {
        body = std::move(*bytes);
      } else if (auto all = platform::io::ReadAll(ctx, *resp.body)) {
        body = std::move(*all);
      }
    }
    return Wrap(platform::Errorf("status code {} - response {}", resp.status, body),
                StatusMessage(op));
  }

  Error Simple(const Context& ctx, const Op& op, const std::string& path, const Prepare& prepare) {
    return Wrap(DiscoveryWrapper_->Do(ctx,
                                      [&](const Context& c, const std::string& base) {
                                        return Exchange(c, base, op, path, nullptr, prepare);
                                      }),
                DoMessage(op));
  }

  Result<ResponseFileMeta> Meta(const Context& ctx, const Op& op, const std::string& path,
                                const Prepare& prepare) {
    ResponseFileMeta out;
    Error err = DiscoveryWrapper_->Do(ctx, [&](const Context& c, const std::string& base) {
      return Exchange(c, base, op, path, &out, prepare);
    });
    if (err) return Fail(Wrap(err, DoMessage(op)));
    return out;
  }

  Result<Download> Get(const Context& ctx, const Op& op, const std::string& path, bool zip,
                       bool not_found_sentinel) {
    Download out;
    Error err = DiscoveryWrapper_->Do(ctx, [&](const Context& c, const std::string& base) {
      auto resp = Send(c, base, op, path, zip,
                       [](RequestBuilder& rb) { rb.SetDoNotParseResponse(true); });
      if (!resp) return std::pair{true, Wrap(resp.error(), TransportMessage(op))};
      // A failed answer is closed when resp goes; no stream is handed out.
      if (not_found_sentinel && resp->status_code == 404) return std::pair{false, ErrFileNotFound};
      if (resp->status_code != 200) return std::pair{false, StatusError(c, op, *resp, false)};
      out.Length = resp->content_length;
      out.Body = std::move(resp->body);
      return std::pair{false, Error()};
    });
    if (err) return Fail(Wrap(err, DoMessage(op)));
    return out;
  }

  // Writes the multipart form into the pipe: the file part, the lifetime
  // field when given, the final boundary. Every failure closes the pipe
  // with it, so that the request sending the body reports the first one.
  // The file is read only once the transport reads the body (started).
  void WriteForm(const Context& ctx, platform::io::PipeWriter& pipe, const std::string& boundary,
                 const Op& op, const RequestPutFile& request, std::optional<std::int64_t> ttl,
                 platform::Channel<bool>& started, std::int64_t& consumed) const {
    platform::http::MultipartWriter mw(
        [&](std::string_view bytes) { return pipe.Write(ctx, bytes); }, boundary);
    // 1. The part "file".
    if (Error err = mw.CreateFormFile("file", request.Filename)) {
      pipe.CloseWithError(
          Wrap(err, fmt::format("tools storage_client client {} CreateFormFile failed", op.word)));
    } else if (auto go = started.Receive(ctx); go && go->has_value()) {
      // 2. Its content: the whole file, a piece at a time.
      std::array<char, kCopyPiece> piece;
      while (true) {
        auto n = request.File->Read(ctx, piece);
        if (!n) {
          pipe.CloseWithError(n.error());
          break;
        }
        if (*n == 0) break;
        consumed += static_cast<std::int64_t>(*n);
        if (Error err = mw.Write(std::string_view(piece.data(), *n))) {
          pipe.CloseWithError(err);
          break;
        }
      }
    } else {
      // The request ended (or ctx did) before the body was read: nothing of
      // the file was taken, so another attempt can still send it whole.
      pipe.CloseWithError(go ? platform::io::ErrClosedPipe : go.error());
    }
    // 3. The lifetime field.
    if (ttl) {
      if (Error err = mw.WriteField("time_to_live_nanoseconds", std::to_string(*ttl))) {
        pipe.CloseWithError(Wrap(err, "tools storage_client client PutFileTmp WriteField failed"));
      }
    }
    // 4. The final boundary.
    if (Error err = mw.Close()) {
      pipe.CloseWithError(
          Wrap(err, fmt::format("tools storage_client client {} Close failed", op.word)));
    }
    // 5. The end of the body.
    if (Error err = pipe.Close()) {
      logger_.VLogWithCtx(ctx, platform::log::Level::kError,
                          op.word == kPutFile.word
                              ? "tools storage_client client PutFile Close failed: {}"
                              : "tools storage_client client PutFileTmp Close failed: {}",
                          fmt::make_format_args(err));
    }
  }

  Result<ResponseFileMeta> Upload(const Context& ctx, const Op& op, const std::string& path,
                                  const RequestPutFile& request,
                                  std::optional<std::int64_t> ttl) {
    platform::MustNotBeNil(request.File, "storage_client client File");
    std::int64_t consumed = 0;  // bytes of File read so far, over all attempts
    ResponseFileMeta out;
    Error err = DiscoveryWrapper_->Do(ctx, [&](const Context& c, const std::string& base) {
      if (consumed > 0) return std::pair{false, Wrap(ErrFileStreamConsumed, TransportMessage(op))};
      auto [reader, writer] = platform::io::NewPipe();
      const std::string boundary = platform::http::MultipartWriter::RandomBoundary();
      auto started = std::make_shared<platform::Channel<bool>>(1);
      std::pair<bool, Error> outcome;
      {
        platform::TaskGroup group(c);
        std::shared_ptr<platform::io::PipeWriter> w = std::move(writer);
        Error go = group.Go([&, w, started](const Context& tc) {
          WriteForm(tc, *w, boundary, op, request, ttl, *started, consumed);
          return Error();
        });
        if (go) return std::pair{true, Wrap(go, TransportMessage(op))};
        auto body = std::make_unique<StartSignallingReader>(std::move(reader), started);
        outcome = Exchange(c, base, op, path, &out, [&](RequestBuilder& rb) {
          rb.SetContentType("multipart/form-data; boundary=" + boundary);
          rb.SetBody(std::move(body), -1);
        });
        // The request and its end of the pipe are gone: a writer still
        // waiting for room fails at once. The group joins it here.
      }
      return outcome;
    });
    if (err) return Fail(Wrap(err, DoMessage(op)));
    return out;
  }

  HTTPClientService& httpClient_;
  const std::unique_ptr<Resolver> DiscoveryWrapper_;
  const std::string serviceName_;
  const tools::Logger& logger_;
};

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

ClientOption ClientWithLogger(const tools::Logger& logger) {
  return [&logger](ClientOptions& o) { o.logger = &logger; };
}

std::unique_ptr<Interface> NewClient(HTTPClientService& http, const ResolverFactory& resolvers,
                                     std::string serviceName,
                                     const std::vector<ClientOption>& options) {
  static const DefaultLogger kDefaultLogger;
  ClientOptions o{.logger = &kDefaultLogger};
  for (const auto& apply : options) apply(o);
  if (!resolvers) platform::Crash("storage_client NewClient discovery client is nil!");
  return std::make_unique<client>(http, resolvers, std::move(serviceName), *o.logger);
}

}  // namespace tools::remote::storage_client
