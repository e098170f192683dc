#pragma once

// Router: maps method and path to a chain of handler stages. Stages form an
// onion: each stage may run code, call Next() to run the rest of the chain,
// then run more code; Abort() stops the chain after the current stage.
//
// Paths are matched segment by segment: ":name" matches one segment (possibly
// empty), "*name" the rest of the path including its leading "/". A path that
// matches a route only with or without a final "/" is redirected (301 for GET,
// 307 otherwise). Unknown paths, and known paths with another method, run the
// global stages and answer 404 "404 page not found".
//
// Built once before serving and never changed afterwards; ServeHTTP is then
// safe for concurrent use.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/response_writer_wrapper.h"
#include "platform/http/server.h"
#include "platform/json/encode.h"

namespace platform::http {

class RequestContext;
using HandlerFunc = std::function<void(RequestContext& c)>;
using HandlersChain = std::vector<HandlerFunc>;
using Params = std::vector<std::pair<std::string, std::string>>;
// The per-request key-value store of the stages.
using KeyValues = std::map<std::string, std::any, std::less<>>;

// The state of one request passing through its handler chain. Not
// thread-safe; owned by the request's worker.
class RequestContext {
 public:
  RequestContext(Request& request, ResponseWriter& writer, const HandlersChain& chain,
                 Params params, std::string full_path);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  Request& request;
  // The response writer of the rest of the chain: the server's writer, or
  // the one a stage put in its place with SetWriter.
  ResponseWriter& writer;

  // Makes w the writer that later stages and the handler write through
  // (c.writer passes to it); w must stay alive until the stage that set it
  // puts the previous one back. Returns the writer it replaces.
  ResponseWriter& SetWriter(ResponseWriter& w) {
    ResponseWriter& previous = writer_slot_.target();
    writer_slot_.set_target(w);
    return previous;
  }
  // The writer c.writer currently passes to (what a wrapping stage wraps).
  ResponseWriter& CurrentWriter() const { return writer_slot_.target(); }

  // The request's context. Stages may replace it (the tracing stage puts the
  // request's span into it); later stages and handlers see the replacement.
  const Context& ctx() const { return request.ctx; }
  void SetContext(Context ctx) { request.ctx = std::move(ctx); }

  // The value of path parameter name, "" when absent.
  std::string_view Param(std::string_view name) const;
  const Params& params() const { return params_; }
  // The matched route's pattern, "" when no route matched.
  const std::string& FullPath() const { return full_path_; }

  // Runs the remaining stages of the chain.
  void Next();
  // Stops the chain after the running stage.
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int status);

  // A per-request store for stages.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  const KeyValues& Keys() const { return keys_; }

  // Errors attached to the request by stages and handlers (failed
  // rendering, a broken connection found by the recovery stage). They are
  // for the service's own log, never shown to the client.
  void AddError(Error err) { errors_.push_back(std::move(err)); }
  const std::vector<Error>& Errors() const { return errors_; }
  // The attached errors as text: for each, numbered from 1, the line
  // "Error #01: <message>\n". Empty when there are none.
  std::string ErrorsText() const;

  // The client's address without its port, as the connection reports it.
  // Forwarding headers are not trusted: any client could set them.
  std::string_view ClientIP() const;

  void Status(int status) { writer.WriteHeader(status); }
  // Answers status with body under content_type.
  void Data(int status, std::string_view content_type, std::string_view body);
  // Answers status with a plain-text body.
  void String(int status, std::string_view text);
  // Answers status with v encoded as JSON ("application/json; charset=utf-8").
  // A value that cannot be encoded is answered 500 with the error attached.
  template <class T>
  void JSON(int status, T&& v) {
    auto body = json::Marshal(std::forward<T>(v));
    if (!body) {
      AddError(body.error());
      Data(500, "", "");
      return;
    }
    Data(status, kJsonContentType, *body);
  }

  static constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

 private:
  static constexpr std::size_t kAborted = std::size_t(1) << 30;

  ResponseWriterWrapper writer_slot_;  // what `writer` refers to
  const HandlersChain& chain_;
  std::size_t index_ = 0;  // next stage to run
  Params params_;
  std::string full_path_;
  KeyValues keys_;
  std::vector<Error> errors_;
};

class Router;

// How a route takes its request body. A gathered body (up to a small size)
// is read whole before the handler runs, with no thread held while it
// arrives; a streamed one is left to the handler, which may answer before
// reading it.
enum class BodyMode { kGathered, kStreamed };

// A set of routes under a common path prefix with stages of its own.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix, HandlersChain stages);

  void Use(HandlerFunc stage);
  RouteGroup Group(std::string_view prefix);
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers,
              BodyMode body = BodyMode::kGathered);
  void GET(std::string_view path, HandlersChain handlers) { Handle("GET", path, std::move(handlers)); }
  void POST(std::string_view path, HandlersChain handlers, BodyMode body = BodyMode::kGathered) {
    Handle("POST", path, std::move(handlers), body);
  }

 private:
  Router& router_;
  std::string prefix_;
  HandlersChain stages_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a global stage: it runs for every route registered afterwards and
  // for unknown paths.
  void Use(HandlerFunc stage);
  RouteGroup Group(std::string_view prefix);
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers,
              BodyMode body = BodyMode::kGathered);
  void GET(std::string_view path, HandlersChain handlers) { Handle("GET", path, std::move(handlers)); }
  void POST(std::string_view path, HandlersChain handlers, BodyMode body = BodyMode::kGathered) {
    Handle("POST", path, std::move(handlers), body);
  }

  // Serves one request.
  void ServeHTTP(Request& request, ResponseWriter& writer) const;
  // A Handler for the server that serves through this router; the router
  // must outlive the server.
  Handler AsHandler() const;

  // Whether the route of this request streams its body.
  bool StreamsBody(const Request& request) const;
  // Tells the server's options which requests stream their bodies; the
  // router must outlive the server.
  void Configure(ServerOptions& options) const;

  // (method, pattern) of every route in registration order.
  std::vector<std::pair<std::string, std::string>> Routes() const;

  const HandlersChain& global_stages() const { return global_; }

 private:
  struct Route;
  const Route* Match(std::string_view method, std::string_view path, Params* params) const;

  HandlersChain global_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace platform::http
