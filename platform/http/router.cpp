/*
 * Registration cuts each pattern into segments and stores it with a complete copy of its handler
 * chain. Serving ranks the stored routes of the request's method against the path, takes the
 * highest and runs its chain through a RequestContext, which holds the position in the chain. When
 * no route matches, the path may be tried again with its final slash added or removed, which leads
 * to a redirect; failing that, the global stages run in front of a 404. Because chains are copied,
 * a stage must be added before the routes it is to serve.
 */
#include "platform/http/router.h"

#include <fmt/format.h>

#include "platform/http/status.h"

namespace platform::http {

// ---- RequestContext

RequestContext::RequestContext(Request& req, ResponseWriter& w, const HandlersChain& chain,
                               Params params, std::string full_path)
    : request(req),
      writer(writer_slot_),
      writer_slot_(w),
      chain_(chain),
      params_(std::move(params)),
      full_path_(std::move(full_path)) {}

// The view points into params_, so it lives no longer than this context. If a pattern repeats a
// name, the first value is returned.
std::string_view RequestContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void RequestContext::Next() {
  while (index_ < chain_.size()) {
    // The index moves on before the call, so a stage that calls Next runs the remainder from
    // inside, and this loop finds nothing left afterwards. In a chain of three, stage 0 runs with
    // index_ at 1, and its Next leaves it at 3. A stage that returns without calling Next does not
    // stop the chain.
    const HandlerFunc& stage = chain_[index_++];
    stage(*this);
  }
}

// Moves the position past the end of the chain, so each Next loop still on the stack stops once
// its running stage returns. Outer stages still run their code after Next.
void RequestContext::Abort() { index_ = kAborted; }

bool RequestContext::IsAborted() const { return index_ >= kAborted; }

void RequestContext::AbortWithStatus(int status) {
  Status(status);
  Abort();
}

void RequestContext::Set(std::string key, std::any value) { keys_[std::move(key)] = std::move(value); }

// The pointer stays valid while other keys are added; setting the same key again changes the value
// it points to.
const std::any* RequestContext::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

std::string RequestContext::ErrorsText() const {
  std::string out;
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    out += fmt::format("Error #{:02d}: {}\n", i + 1, errors_[i].Text());
  }
  return out;
}

std::string_view RequestContext::ClientIP() const {
  std::string_view addr = request.remote_addr;
  // "[::1]:port", "::1:port" or "127.0.0.1:port": the port follows the last colon.
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    // For "[::1]:80" the bracket closes at 4, so three characters from 1 give "::1". The result is
    // a view into remote_addr.
    return close == std::string_view::npos ? addr : addr.substr(1, close - 1);
  }
  // Without a colon rfind returns npos, and the whole address is kept.
  return addr.substr(0, addr.rfind(':'));
}

void RequestContext::Data(int status, std::string_view content_type, std::string_view body) {
  if (!content_type.empty()) writer.Header().Set("Content-Type", content_type);
  writer.WriteHeader(status);
  if (!body.empty()) {
    // This method returns nothing, so a failed write is kept in the context's error list.
    if (Error err = writer.Write(body)) AddError(std::move(err));
  }
}

void RequestContext::String(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", text);
}

// ---- Routes

namespace {

enum class SegmentKind { kStatic, kParam, kCatchAll };

struct Segment {
  SegmentKind kind;
  std::string text;  // literal, or the parameter's name
};

// Empty segments are kept, which makes a final slash count: "/a" gives one part, "/a/" gives "a"
// and an empty one, and "/" gives a single empty part. The parts are views, so path must outlive
// them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  std::size_t start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Leaves exactly one slash at the seam when the inputs bring at most one each: "/api/" with "/v1"
// and "/api" with "v1" both give "/api/v1". An empty b returns a unchanged, final slash included.
std::string JoinPaths(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (b.front() != '/') out += '/';
  out += b;
  return out;
}

HandlersChain Combine(const HandlersChain& a, const HandlersChain& b) {
  HandlersChain out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

struct Router::Route {
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  HandlersChain chain;
  BodyMode body = BodyMode::kGathered;

  // On a match fills params and returns the match's rank (higher is more
  // specific); -1 when the path does not match.
  long Rank(const std::vector<std::string_view>& parts, std::string_view path, Params* params) const {
    long rank = 0;
    // Values gather here first, so a pattern that fails midway leaves the caller's params
    // untouched.
    Params found;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& seg = segments[i];
      if (seg.kind == SegmentKind::kCatchAll) {
        if (i > parts.size()) return -1;
        // The rest of the path from the "/" before segment i.
        std::size_t offset = 0;
        for (std::size_t k = 0; k < i; ++k) offset += 1 + parts[k].size();
        if (offset >= path.size()) return -1;
        found.emplace_back(seg.text, std::string(path.substr(offset)));
        rank = rank * 4 + 1;
        *params = std::move(found);
        return rank;
      }
      if (i >= parts.size()) return -1;
      if (seg.kind == SegmentKind::kStatic) {
        if (parts[i] != seg.text) return -1;
        rank = rank * 4 + 3;
      } else {
        found.emplace_back(seg.text, std::string(parts[i]));
        rank = rank * 4 + 2;
      }
    }
    // The loop rejects paths with too few parts; this rejects those with too many.
    if (parts.size() != segments.size()) return -1;
    *params = std::move(found);
    return rank;
  }
};

// ---- RouteGroup

RouteGroup::RouteGroup(Router& router, std::string prefix, HandlersChain stages)
    : router_(router), prefix_(std::move(prefix)), stages_(std::move(stages)) {}

void RouteGroup::Use(HandlerFunc stage) { stages_.push_back(std::move(stage)); }

RouteGroup RouteGroup::Group(std::string_view prefix) {
  // The new group gets its own copy of the stages, so a later Use on either group does not reach
  // the other.
  return RouteGroup(router_, JoinPaths(prefix_, prefix), stages_);
}

void RouteGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers,
                        BodyMode body) {
  // Router::Handle puts the global stages in front, so the order is global, group, then the
  // route's handlers.
  router_.Handle(method, JoinPaths(prefix_, path), Combine(stages_, handlers), body);
}

// ---- Router

Router::Router() = default;
// Defined here because destroying the routes needs the complete Route type, which the header only
// declares.
Router::~Router() = default;

void Router::Use(HandlerFunc stage) { global_.push_back(std::move(stage)); }

RouteGroup Router::Group(std::string_view prefix) {
  return RouteGroup(*this, std::string(prefix), {});
}

void Router::Handle(std::string_view method, std::string_view path, HandlersChain handlers,
                    BodyMode body) {
  auto route = std::make_unique<Route>();
  route->body = body;
  route->method = std::string(method);
  route->pattern = std::string(path);
  for (std::string_view part : SplitPath(path)) {
    if (!part.empty() && part[0] == ':') {
      route->segments.push_back({SegmentKind::kParam, std::string(part.substr(1))});
    } else if (!part.empty() && part[0] == '*') {
      // A catch-all takes the rest of the path, so pattern segments after it are dropped.
      route->segments.push_back({SegmentKind::kCatchAll, std::string(part.substr(1))});
      break;
    } else {
      route->segments.push_back({SegmentKind::kStatic, std::string(part)});
    }
  }
  route->chain = Combine(global_, handlers);
  routes_.push_back(std::move(route));
}

bool Router::StreamsBody(const Request& request) const {
  Params ignored;
  const Route* route = Match(request.method, request.path, &ignored);
  // A request that matches no route counts as gathered.
  return route && route->body == BodyMode::kStreamed;
}

void Router::Configure(ServerOptions& options) const {
  for (const auto& r : routes_) {
    // The callback is installed only if a streamed route already exists, so routes must be
    // registered before this call.
    if (r->body == BodyMode::kStreamed) {
      options.streams_body = [this](const Request& request) { return StreamsBody(request); };
      return;
    }
  }
}

const Router::Route* Router::Match(std::string_view method, std::string_view path,
                                   Params* params) const {
  const std::vector<std::string_view> parts = SplitPath(path);
  const Route* best = nullptr;
  long best_rank = -1;
  for (const auto& r : routes_) {
    if (r->method != method) continue;
    Params p;
    long rank = r->Rank(parts, path, &p);
    // Non-matches rank -1 and can never win. The strict comparison lets the route registered first
    // win a tie.
    if (rank > best_rank) {
      best_rank = rank;
      best = r.get();
      *params = std::move(p);
    }
  }
  return best;
}

void Router::ServeHTTP(Request& request, ResponseWriter& writer) const {
  Params params;
  if (const Route* route = Match(request.method, request.path, &params)) {
    RequestContext c(request, writer, route->chain, std::move(params), route->pattern);
    c.Next();
    return;
  }

  // A route that differs only by a final "/": redirect to it.
  const std::string& path = request.path;
  if (request.method != "CONNECT" && path != "/") {
    std::string other = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1)
                                                              : path + "/";
    Params ignored;
    if (Match(request.method, other, &ignored)) {
      // Built from the target as sent, not from the decoded path, so percent-encoding survives:
      // "/a%20b/?x=1" redirects to "/a%20b?x=1".
      std::string_view raw_path = std::string_view(request.target).substr(0, request.target.find('?'));
      std::string location = raw_path.size() > 1 && raw_path.back() == '/'
                                 ? std::string(raw_path.substr(0, raw_path.size() - 1))
                                 : std::string(raw_path) + "/";
      if (!request.raw_query.empty()) location += "?" + request.raw_query;
      // A 307 makes the client repeat the same method and body, while clients may turn a
      // redirected POST into a GET after a 301.
      const int code = request.method == "GET" ? 301 : 307;
      writer.Header().Set("Location", location);
      if (request.method == "GET" || request.method == "HEAD") {
        writer.Header().Set("Content-Type", "text/html; charset=utf-8");
      }
      writer.WriteHeader(code);
      if (request.method == "GET") {
        (void)writer.Write("<a href=\"" + HtmlEscape(location) + "\">" +
                           std::string(StatusText(code)) + "</a>.\n\n");
      }
      // No RequestContext is created for a redirect, so not even the global stages run.
      return;
    }
  }

  // Unknown path: the global stages run, then the plain 404.
  static const HandlerFunc kNotFound = [](RequestContext& c) {
    // A global stage may have answered already; its response is then left alone.
    if (c.writer.Written()) return;
    c.writer.Header().Set("Content-Type", "text/plain");
    c.writer.WriteHeader(404);
    if (Error err = c.writer.Write("404 page not found")) c.AddError(std::move(err));
  };
  // The context keeps only a reference to its chain, so this local copy must outlive c.
  HandlersChain chain = global_;
  chain.push_back(kNotFound);
  RequestContext c(request, writer, chain, {}, "");
  c.Next();
}

Handler Router::AsHandler() const {
  return [this](Request& request, ResponseWriter& writer) { ServeHTTP(request, writer); };
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Patterns registered through a group already include its prefix.
  for (const auto& r : routes_) out.emplace_back(r->method, r->pattern);
  return out;
}

}  // namespace platform::http
