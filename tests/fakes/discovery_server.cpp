/*
 * Runs an in-memory discovery service over real HTTP, so that tests can register, look up and
 * withdraw modules and inject failures. Start routes the requests to Impl::Serve, which classifies
 * each one, records it, wakes waiters, applies any delay and fault status, and then hands it to
 * the handler for that call. Handlers and the public setters share the state in Impl under one
 * mutex, so a test can change faults or modules while the server runs. Stop ends the serving
 * thread but keeps the port, modules, faults and recorded requests for a later Start.
 */
#include "tests/fakes/discovery_server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/context/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/json/bind.h"
#include "platform/json/encode.h"
#include "tests/fakes/query.h"

namespace fakes {

using platform::Result;
using platform::http::RequestContext;
namespace json = platform::json;

namespace {

constexpr std::string_view kModulePath = "/api/module/v1/discovery";
constexpr std::string_view kLookupPath = "/api/v1/discovery";

// ---- Records, shaped as the discovery service's JSON.

struct RegisterBody {
  // Register insists only on a non-empty name; the other members may be empty.
  std::string front_url, back_url, version, name, display_name, type;
  json::Value role_model;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("front_url", &RegisterBody::front_url),
                           json::Field("back_url", &RegisterBody::back_url),
                           json::Field("version", &RegisterBody::version),
                           json::Field("name", &RegisterBody::name),
                           json::Field("display_name", &RegisterBody::display_name),
                           json::Field("type", &RegisterBody::type),
                           json::Field("role_model", &RegisterBody::role_model));
  }
};

struct RegisterAnswer {
  std::uint64_t uuid = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("uuid", &RegisterAnswer::uuid));
  }
};

// What the registry map holds: the module plus the time Add stored it, which ModuleAnswer reports
// as both creation and update date.
struct Stored {
  DiscoveryModule module;
  std::string created;  // RFC 3339
};

// One module as the look-up and the list answer it.
struct ModuleAnswer {
  // Not owned: points into Impl::modules, so mu must stay held until the answer has been encoded.
  const Stored* s;
  void WriteJson(json::Writer& w) const {
    const DiscoveryModule& m = s->module;
    w.BeginObject();
    w.Key("id");
    w.Uint(m.id);
    w.StringMember("front_url", m.front_url);
    w.StringMember("back_url", m.back_url);
    w.StringMember("version", m.version);
    w.StringMember("name", m.name);
    w.StringMember("display_name", m.display_name);
    w.StringMember("type", m.type);
    w.Key("status");
    w.Bool(true);
    w.Key("role_model");
    // role_model is already JSON text, so it goes in unquoted; a module without one is answered
    // with an empty object. Text given through AddModule must therefore be valid JSON itself.
    w.Raw(m.role_model.empty() ? "{}" : m.role_model);
    w.StringMember("create_date", s->created);
    w.StringMember("update_date", s->created);
    w.EndObject();
  }
};

struct ListAnswer {
  std::vector<ModuleAnswer> rows;
  // Counts the modules that pass the filters, before offset and limit cut the rows.
  std::int64_t total = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("rows", &ListAnswer::rows),
                           json::Field("total", &ListAnswer::total));
  }
};

struct ErrorAnswer {
  std::string error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("error", &ErrorAnswer::error));
  }
};

// Accepts only text that is a decimal number from end to end: "12" gives 12, while "", "-1", "12x"
// and values beyond 64 bits give nullopt.
std::optional<std::uint64_t> ParseUint(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view DiscoveryCallName(DiscoveryCall call) {
  switch (call) {
    case DiscoveryCall::kRegister:
      return "register";
    case DiscoveryCall::kHeartbeat:
      return "heartbeat";
    case DiscoveryCall::kDeregister:
      return "deregister";
    case DiscoveryCall::kLookup:
      return "lookup";
    case DiscoveryCall::kList:
      return "list";
    case DiscoveryCall::kMetrics:
      return "metrics";
    case DiscoveryCall::kOther:
      break;
  }
  // Reached by kOther and by a value outside the enum. With no default label in the switch,
  // compilers can warn when a new call lacks a name.
  return "other";
}

std::vector<std::string> DiscoveryRecordedRequest::Query(std::string_view name) const {
  return QueryValues(raw_query, name);
}

struct DiscoveryServer::Impl {
  explicit Impl(DiscoveryServerOptions o) : options(std::move(o)) {}

  // Maps method and path to the call whose faults, delay and handler apply. The paths ending in a
  // name or id are matched by prefix plus a slash, so "/api/module/v1/discoveryx" is kOther.
  static DiscoveryCall Classify(std::string_view method, std::string_view path) {
    if (path == kModulePath)
      return method == "POST" ? DiscoveryCall::kRegister : DiscoveryCall::kOther;
    // The exact path has returned above, so a path with this prefix is longer and the index is in
    // range.
    if (path.starts_with(kModulePath) && path[kModulePath.size()] == '/') {
      if (method == "PUT") return DiscoveryCall::kHeartbeat;
      if (method == "DELETE") return DiscoveryCall::kDeregister;
      return DiscoveryCall::kOther;
    }
    if (method != "GET") return DiscoveryCall::kOther;
    if (path == kLookupPath) return DiscoveryCall::kList;
    if (path.starts_with(kLookupPath) && path[kLookupPath.size()] == '/')
      return DiscoveryCall::kLookup;
    if (path == "/metrics") return DiscoveryCall::kMetrics;
    return DiscoveryCall::kOther;
  }

  // The status a fault imposes on this call, 0 for none; takes it from the queue.
  int TakeStatus(DiscoveryCall call) {
    // Queued statuses go first, one per call, and the fixed status applies once the queue is
    // empty. A queued 0 is used up too, and gives that one call its normal behaviour even when a
    // fixed status is set.
    std::lock_guard lock(mu);
    auto& queue = queued[call];
    if (!queue.empty()) {
      int status = queue.front();
      queue.pop_front();
      return status;
    }
    auto it = fixed.find(call);
    return it == fixed.end() ? 0 : it->second;
  }

  template <class T>
  void Answer(RequestContext& c, int status, T&& body) {
    c.JSON(status, std::forward<T>(body));
  }

  // Recording comes before the delay and the fault, so a test can see a request that is still
  // waiting, was failed, or was abandoned by its client.
  void Serve(RequestContext& c) {
    DiscoveryCall call = Classify(c.request.method, c.request.path);
    DiscoveryRecordedRequest record{call,
                                    c.request.method,
                                    c.request.target,
                                    c.request.path,
                                    c.request.raw_query,
                                    c.request.headers,
                                    {},
                                    std::chrono::steady_clock::now()};
    // If the read fails, the body stays empty and the request is still recorded and answered.
    if (auto body = c.request.ReadAll(1 << 20)) record.body = std::move(*body);
    // Runs without mu held, so the callback may call the server's own methods. Requests() does not
    // include this request yet.
    if (options.on_request) options.on_request(record);
    // Copied because the record is moved into the list below, while Register still needs the body.
    std::string body = record.body;
    {
      std::lock_guard lock(mu);
      requests.push_back(std::move(record));
    }
    cv.notify_all();

    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mu);
      if (auto it = delays.find(call); it != delays.end()) delay = it->second;
    }
    // The wait holds no lock, so other requests carry on meanwhile. If the request's context ends
    // first, nothing is answered and no queued status is used up, because TakeStatus comes after.
    if (delay.count() > 0 && c.ctx().WaitFor(delay)) return;
    int status = TakeStatus(call);
    // A status such as 500 ends the call here with the registry untouched. One such as 202 goes on
    // to the handler, which uses it in place of 200 on success but still answers its own 400 or
    // 404.
    if (status != 0 && (status < 200 || status >= 300)) {
      return Answer(c, status, ErrorAnswer{"Fault injected"});
    }
    std::string_view path = c.request.path;
    switch (call) {
      case DiscoveryCall::kRegister:
        return Register(c, body, status ? status : 200);
      case DiscoveryCall::kHeartbeat:
        // Classify has seen the slash, so skipping it stays within the path:
        // "/api/module/v1/discovery/billing" leaves "billing".
        return Heartbeat(c, path.substr(kModulePath.size() + 1), status ? status : 200);
      case DiscoveryCall::kDeregister:
        return Deregister(c, path.substr(kModulePath.size() + 1), status ? status : 200);
      case DiscoveryCall::kLookup:
        return Lookup(c, path.substr(kLookupPath.size() + 1), status ? status : 200);
      case DiscoveryCall::kList:
        return List(c, status ? status : 200);
      case DiscoveryCall::kMetrics:
        return c.Data(status ? status : 200, "text/plain; version=0.0.4",
                      "discovery_registered_modules " + std::to_string(Modules().size()) + "\n");
      case DiscoveryCall::kOther:
        return c.String(404, "404 page not found");
    }
  }

  void Register(RequestContext& c, const std::string& body, int status) {
    RegisterBody in;
    // BindBody yields an error when the body does not parse, hence the test for true.
    if (json::BindBody(body, &in) || in.name.empty()) {
      return Answer(c, 400, ErrorAnswer{"Invalid request body"});
    }
    // The id 0 is a placeholder that Add replaces. Add takes mu itself, so it must not be held
    // here.
    DiscoveryModule m{0,       in.front_url,    in.back_url, in.version,
                      in.name, in.display_name, in.type,     ""};
    if (!in.role_model.is_null()) m.role_model = json::Marshal(in.role_model).value_or("");
    Answer(c, status, RegisterAnswer{Add(std::move(m))});
  }

  void Heartbeat(RequestContext& c, std::string_view name, int status) {
    std::lock_guard lock(mu);
    if (!modules.contains(std::string(name))) {
      return c.JSON(404, ErrorAnswer{"Module not registered"});
    }
    c.JSON(status, json::AnyObject{});
  }

  void Deregister(RequestContext& c, std::string_view id_text, int status) {
    // An id that is not a number matches no entry and ends in the same 404 as an unknown one. The
    // map is keyed by name, so finding an id takes a scan.
    auto id = ParseUint(id_text);
    std::lock_guard lock(mu);
    auto it = std::find_if(modules.begin(), modules.end(),
                           [&](const auto& entry) { return id && entry.second.module.id == *id; });
    if (it == modules.end()) return c.JSON(404, ErrorAnswer{"Module not found"});
    modules.erase(it);
    c.JSON(status, json::AnyObject{});
  }

  void Lookup(RequestContext& c, std::string_view name, int status) {
    std::lock_guard lock(mu);
    auto it = modules.find(std::string(name));
    if (it == modules.end()) return c.JSON(404, ErrorAnswer{"Module not found"});
    // The answer points at the map entry, so the lock is kept across the encoding.
    c.JSON(status, ModuleAnswer{&it->second});
  }

  void List(RequestContext& c, int status) {
    const std::string& q = c.request.raw_query;
    auto types = QueryValues(q, "type");
    auto has_front = QueryValues(q, "has_front_url");
    // A missing offset or limit counts as 0, and a limit of 0 means no limit. Only the first value
    // of a repeated parameter is used.
    auto offset = ParseUint(QueryValues(q, "offset").empty() ? "0" : QueryValues(q, "offset")[0]);
    auto limit = ParseUint(QueryValues(q, "limit").empty() ? "0" : QueryValues(q, "limit")[0]);
    if (!offset || !limit) return Answer(c, 400, ErrorAnswer{"Invalid offset or limit"});
    std::lock_guard lock(mu);
    std::vector<const Stored*> matching;
    for (const auto& [name, stored] : modules) {
      const DiscoveryModule& m = stored.module;
      if (!types.empty() && std::find(types.begin(), types.end(), m.type) == types.end()) continue;
      // "true" keeps modules with a front_url; any other value keeps those without one.
      if (!has_front.empty() && (has_front[0] == "true") == m.front_url.empty()) continue;
      matching.push_back(&stored);
    }
    // The map runs in name order; sorting by id gives pages in order of registration.
    std::sort(matching.begin(), matching.end(),
              [](const Stored* a, const Stored* b) { return a->module.id < b->module.id; });
    ListAnswer answer;
    answer.total = static_cast<std::int64_t>(matching.size());
    // With 5 matches, offset=3 and limit=4 give the rows at 3 and 4 and a total of 5. An offset
    // past the end gives no rows. Comparing i - offset avoids the overflow that offset + limit
    // could cause.
    for (std::size_t i = *offset; i < matching.size() && (*limit == 0 || i - *offset < *limit);
         ++i) {
      answer.rows.push_back(ModuleAnswer{matching[i]});
    }
    c.JSON(status, answer);
  }

  // Shared by Register and AddModule; any id the caller set is overwritten. Adding a name again
  // replaces the entry under a new id, so the old id then gets 404 from Deregister.
  std::uint64_t Add(DiscoveryModule m) {
    std::lock_guard lock(mu);
    m.id = next_id++;
    std::string created = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
    // Copied first, since m is moved from in the statement that uses the name as key.
    std::string name = m.name;
    modules[name] = Stored{std::move(m), std::move(created)};
    return modules[name].module.id;
  }

  std::vector<DiscoveryModule> Modules() const {
    std::lock_guard lock(mu);
    std::vector<DiscoveryModule> out;
    for (const auto& [name, stored] : modules) out.push_back(stored.module);
    return out;
  }

  DiscoveryServerOptions options;
  std::unique_ptr<platform::http::Router> router;
  std::unique_ptr<platform::http::Server> server;
  std::thread serve_thread;
  // 0 until the first successful Start; kept across Stop so that the next Start binds the same
  // port.
  std::uint16_t port = 0;

  // Not recursive: code that holds it must not call Add, Modules or TakeStatus, which lock it
  // themselves. Mutable so that const readers can lock it.
  mutable std::mutex mu;
  // Notified by Serve after each recorded request; WaitForRequests sleeps on it.
  mutable std::condition_variable cv;
  // Guarded by mu.
  std::map<DiscoveryCall, std::deque<int>> queued;
  std::map<DiscoveryCall, int> fixed;
  std::map<DiscoveryCall, std::chrono::milliseconds> delays;
  // std::less<> lets RemoveModule search by string_view without building a string.
  std::map<std::string, Stored, std::less<>> modules;  // by name
  // Not reset by Stop or by removals, so an id is not handed out twice.
  std::uint64_t next_id = 1;
  std::vector<DiscoveryRecordedRequest> requests;
};

DiscoveryServer::DiscoveryServer(DiscoveryServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

DiscoveryServer::~DiscoveryServer() { Stop(); }

Result<std::uint16_t> DiscoveryServer::Start() {
  auto& impl = *impl_;
  // Already running: a second call just reports the port.
  if (impl.server) return impl.port;
  impl.router = std::make_unique<platform::http::Router>();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
    // One catch-all route per method sends every path to Serve, so unknown paths are recorded too.
    impl.router->Handle(method, "/*path", {[&impl](RequestContext& c) { impl.Serve(c); }});
  }
  std::string address = impl.options.address;
  if (impl.port != 0)
    address = address.substr(0, address.rfind(':')) + ":" + std::to_string(impl.port);
  impl.server = std::make_unique<platform::http::Server>(
      platform::http::ServerOptions{.address = address}, impl.router->AsHandler());
  auto port = impl.server->Listen();
  if (!port) {
    // Leaves the object in its stopped state, so Start can be tried again and Stop does nothing.
    impl.server.reset();
    return platform::Fail(
        platform::Wrap(port.error(), "fakes DiscoveryServer Start Listen failed"));
  }
  impl.port = *port;
  // Listen has already succeeded, so the port is known before the thread runs.
  impl.serve_thread = std::thread([&impl] { (void)impl.server->Serve(platform::Background()); });
  return impl.port;
}

void DiscoveryServer::Stop() {
  auto& impl = *impl_;
  if (!impl.server) return;
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(5));
  (void)impl.server->Shutdown(ctx);
  cancel();
  // The thread uses impl.server, so it has to finish before the server is destroyed.
  if (impl.serve_thread.joinable()) impl.serve_thread.join();
  impl.server.reset();
}

std::uint16_t DiscoveryServer::port() const { return impl_->port; }

std::string DiscoveryServer::base_url() const {
  std::string_view address = impl_->options.address;
  std::string_view host = address.substr(0, address.rfind(':'));
  // A wildcard host is for listening, not for connecting, so clients are given loopback instead.
  if (host.empty() || host == "0.0.0.0" || host == "[::]") host = "127.0.0.1";
  return fmt::format("http://{}:{}", host, impl_->port);
}

// Appends to what is still queued: {500} followed by {503} answers 500, then 503.
void DiscoveryServer::QueueStatuses(DiscoveryCall call, std::vector<int> statuses) {
  std::lock_guard lock(impl_->mu);
  auto& queue = impl_->queued[call];
  queue.insert(queue.end(), statuses.begin(), statuses.end());
}

void DiscoveryServer::SetStatus(DiscoveryCall call, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->fixed[call] = status;
}

void DiscoveryServer::SetDelay(DiscoveryCall call, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delays[call] = delay;
}

std::uint64_t DiscoveryServer::AddModule(DiscoveryModule module) {
  return impl_->Add(std::move(module));
}

void DiscoveryServer::RemoveModule(std::string_view name) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->modules.find(name); it != impl_->modules.end()) impl_->modules.erase(it);
}

std::vector<DiscoveryModule> DiscoveryServer::Modules() const { return impl_->Modules(); }

std::vector<DiscoveryRecordedRequest> DiscoveryServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<DiscoveryRecordedRequest> DiscoveryServer::Requests(DiscoveryCall call) const {
  std::lock_guard lock(impl_->mu);
  std::vector<DiscoveryRecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.call == call) out.push_back(r);
  }
  return out;
}

void DiscoveryServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Counts all requests of the call still on record, including those that came before the wait: with
// 2 recorded and a count of 3, one more is enough. ClearRequests starts the count afresh. An
// arrived request may not have been answered yet.
bool DiscoveryServer::WaitForRequests(DiscoveryCall call, std::size_t count,
                                      std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                  [&](const auto& r) { return r.call == call; })) >=
           count;
  });
}

}  // namespace fakes
