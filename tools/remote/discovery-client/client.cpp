/*
 * Talks to a service-discovery server over HTTP: it registers and deregisters a module, sends
 * heartbeats, looks services up and fetches metrics. An operation puts its own path on an address,
 * sends the request under the caller's context and turns the status into its result. Lookups,
 * metrics and heartbeats return errors, while registration, deregistration and health checks log a
 * failed request and return a flag. Registering and deregistering take the address from the
 * caller; the others use the configured one. The factory at the end fixes configuration and logger
 * for the client's lifetime.
 */
#include "tools/remote/discovery-client/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "platform/errors/crash.h"
#include "platform/http/url.h"
#include "platform/io/reader.h"
#include "platform/strings/ascii.h"
#include "tools/remote/discovery-client/log.h"
#include "tools/remote/logger_transport.h"

namespace tools::remote::discovery_client {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Wrap;
using platform::log::Level;

// Returned before a request is made; the two below are heartbeat results chosen by status code.
const Error ErrEmptyServiceName = Error::New("empty service name");
const Error ErrHeartbeatFailed = Error::New("heartbeat failed");
const Error ErrServiceNotRegistered = Error::New("service not registered");

namespace {

constexpr std::string_view kRegisterPath = "/api/module/v1/discovery";
// Ends in a slash because an id or a name is appended directly; kDiscoveryPath has none, as
// CleanJoin adds it.
constexpr std::string_view kModulePath = "/api/module/v1/discovery/";
constexpr std::string_view kDiscoveryPath = "/api/v1/discovery";
constexpr std::string_view kMetricsPath = "/metrics";

bool Unreserved(char c) {
  return platform::strings::IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Percent-encodes a path: unreserved characters, "/" and the sub-delimiters
// a path may hold stay as they are.
std::string EscapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    // "%" is not in the set, so the input must be unescaped: "a%20b" would become "a%2520b". "?"
    // and "#" are encoded too, which keeps them part of the path.
    if (Unreserved(c) || std::string_view("/$&+,:;=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Encodes a query component: unreserved characters stay, a space becomes "+".
std::string QueryEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      // A real "+" is not unreserved and becomes "%2B", so the two stay distinct: "a b+c" gives
      // "a+b%2Bc".
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// base joined to name with a single slash, with "." and ".." segments
// resolved and empty segments dropped; the result is rooted and has no
// trailing slash ("/" at least).
std::string CleanJoin(std::string_view base, std::string_view name) {
  std::string joined = std::string(base) + "/" + std::string(name);
  // The segments are views into joined, which must stay unchanged until out is built.
  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // At the root there is nothing to remove and ".." is dropped: "/a" with "../../b" gives
      // "/b".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// base with its path replaced by path (its query kept). A base that is not
// an absolute http(s) URL fails with the parser's reason.
Result<std::string> WithPath(std::string_view base, std::string_view path) {
  auto url = platform::http::ParseURL(base);
  if (!url) return Fail(url.error());
  url->path = EscapePath(path);
  return url->String();
}

// Keeps no state between calls. The request methods build the URL and send inside a lambda called
// on the spot, so that a bad address and a failed request come out as one Result and are handled
// by one check.
class client final : public Interface {
 public:
  client(const HTTPClientService& http, Config config, std::shared_ptr<const tools::Logger> logger)
      : http_(http), config_(std::move(config)), logger_(std::move(logger)) {}

  bool Deregister(const Context& ctx, const std::string& address, std::uint64_t id) override {
    auto resp = [&]() -> Result<platform::http::Response> {
      auto url = WithPath(address, fmt::format("{}{}", kModulePath, id));
      if (!url) return Fail(url.error());
      return http_.GetClient()
          .R()
          .SetContext(ctx)
          .SetHeader("Content-Type", "application/json")
          .Delete(*url);
    }();
    if (!resp) {
      Logf(*logger_, ctx, Level::kError,
           "tools discovery_client client Deregister Delete failed: {}", resp.error());
      return false;
    }
    // The return value tells whether a response came, not which one: a 404 is logged as a warning
    // and still gives true.
    if (resp->status_code != 200) {
      Logf(*logger_, ctx, Level::kWarning,
           "tools discovery_client client Deregister failed: discovery-client Goodbye - "
           "unexpected response status: {}",
           resp->status);
    }
    return true;
  }

  Result<ResponseDiscovery> Discovery(const Context& ctx, const std::string& name) override {
    // CleanJoin would reduce an empty name to the bare list path, so it is refused here.
    if (name.empty()) return Fail(ErrEmptyServiceName);
    // Declared outside the lambda because the request is given its address and it is returned
    // afterwards.
    ResponseDiscovery record;
    auto resp = [&]() -> Result<platform::http::Response> {
      auto url = WithPath(config_.DiscoveryAddress, CleanJoin(kDiscoveryPath, name));
      if (!url) return Fail(url.error());
      return http_.GetClient().R().SetContext(ctx).SetResult(&record).Get(*url);
    }();
    if (!resp) return Fail(Wrap(resp.error(), "tools discovery_client Discovery Get failed"));
    if (resp->status_code != 200) {
      return Fail(platform::Errorf(
          "tools discovery_client Discovery failed: unexpected response status: {}", resp->status));
    }
    return record;
  }

  Result<ResponseDiscoveryList> DiscoveryList(const Context& ctx,
                                              const RequestList& request) override {
    ResponseDiscoveryList record;
    auto resp = [&]() -> Result<platform::http::Response> {
      auto url = platform::http::ParseURL(config_.DiscoveryAddress);
      if (!url) return Fail(url.error());
      // Needs no EscapePath: the constant holds only characters which that function leaves alone.
      url->path = std::string(kDiscoveryPath);
      // Replaces any query that the configured address carries, whereas WithPath keeps it.
      url->raw_query = ListQuery(request);
      return http_.GetClient().R().SetContext(ctx).SetResult(&record).Get(url->String());
    }();
    if (!resp) {
      return Fail(Wrap(resp.error(), "tools discovery_client client DiscoveryList Get failed"));
    }
    if (resp->status_code != 200) {
      return Fail(platform::Errorf(
          "tools discovery_client client DiscoveryList failed: unexpected response status: {}",
          resp->status));
    }
    return record;
  }

  Result<std::string> GetGeneralMetrics(const Context& ctx) override {
    auto resp = [&]() -> Result<platform::http::Response> {
      auto url = WithPath(config_.DiscoveryAddress, kMetricsPath);
      if (!url) return Fail(url.error());
      return http_.GetClient().R().SetContext(ctx).Get(*url);
    }();
    if (!resp) return Fail(Wrap(resp.error(), "tools discovery_client GetMetrics Get failed"));
    if (resp->status_code != 200) {
      return Fail(platform::Errorf(
          "tools discovery_client GetMetrics failed: unexpected response status: {}",
          resp->status));
    }
    // The body is read only after a 200. A read that breaks off yields an error, not partial text.
    auto body = platform::io::ReadAll(ctx, *resp->body);
    if (!body) return Fail(Wrap(body.error(), "tools discovery_client GetMetrics ReadAll failed"));
    return std::move(*body);
  }

  bool HealthCheck(const Context& ctx, const std::string& name) override {
    auto resp = [&]() -> Result<platform::http::Response> {
      auto url = WithPath(config_.DiscoveryAddress, CleanJoin(kDiscoveryPath, name));
      if (!url) return Fail(url.error());
      return http_.GetClient().R().SetContext(ctx).Get(*url);
    }();
    if (!resp) {
      Logf(*logger_, ctx, Level::kWarning,
           "tools discovery_client client HealthCheck({}) failed during request discovery: {}",
           name, resp.error());
      return false;
    }
    // Another status means false without a log entry; only a request that failed is logged above.
    return resp->status_code == 200;
  }

  bool HealthCheckMe(const Context& ctx) override { return HealthCheck(ctx, config_.Name); }

  Error Heartbeat(const Context& ctx) override {
    auto resp = [&]() -> Result<platform::http::Response> {
      // The name is appended as it is, without CleanJoin, so dots and double slashes in it are not
      // resolved.
      auto url = WithPath(config_.DiscoveryAddress, std::string(kModulePath) + config_.Name);
      if (!url) return Fail(url.error());
      return http_.GetClient().R().SetContext(ctx).Put(*url);
    }();
    if (!resp) return Wrap(resp.error(), "tools discovery_client client heartbeat Put failed");
    // Only 200 counts as success; another 2xx such as 204 ends in ErrHeartbeatFailed. A request
    // that got no response returns its own wrapped error instead of either constant.
    switch (resp->status_code) {
      case 200:
        return {};
      case 400:
      case 404:
        return ErrServiceNotRegistered;
      default:
        return ErrHeartbeatFailed;
    }
  }

  std::pair<bool, std::uint64_t> Register(const Context& ctx, const std::string& address,
                                          const std::optional<RoleModel>& role_model) override {
    Response answer;
    auto resp = [&]() -> Result<platform::http::Response> {
      auto url = WithPath(address, kRegisterPath);
      if (!url) return Fail(url.error());
      Logf(*logger_, ctx, Level::kDebug,
           "tools: Trying to register in service discovery with url: {}", *url);
      // Values are matched to the fields of Request by position, so a change to its field order
      // must be repeated here.
      Request body{config_.FrontURL,    config_.BackURL, config_.Version, config_.Name,
                   config_.DisplayName, config_.Type,    role_model};
      return http_.GetClient()
          .R()
          .SetContext(ctx)
          .SetHeader("Content-Type", "application/json")
          .SetBody(body)
          .SetResult(&answer)
          .Post(*url);
    }();
    if (!resp) {
      Logf(*logger_, ctx, Level::kError, "tools discovery_client client Register Post failed: {}",
           resp.error());
      return {false, 0};
    }
    // The id is passed on whatever the status, so it means something only when the flag is true.
    return {resp->status_code == 200, answer.UUID};
  }

  // The list filter as a query: each parameter only when set, parameters
  // sorted by name (values of one name in list order), spaces as "+".
  static std::string ListQuery(const RequestList& request) {
    // A list of pairs rather than a map, since "type" may occur several times.
    std::vector<std::pair<std::string, std::string>> params;
    // Zero counts as not set, so a limit or offset of 0 is never sent.
    if (request.Limit != 0) params.emplace_back("limit", std::to_string(request.Limit));
    if (request.Offset != 0) params.emplace_back("offset", std::to_string(request.Offset));
    if (!request.OrderBy.empty()) params.emplace_back("order_by", request.OrderBy);
    if (!request.OrderDirection.empty()) {
      params.emplace_back("order_direction", request.OrderDirection);
    }
    for (const auto& type : request.Type) params.emplace_back("type", type);
    // Tests for presence, not for the value: a filter set to false is sent as "false", an unset
    // one is left out.
    if (request.HasFrontUrl) {
      params.emplace_back("has_front_url", *request.HasFrontUrl ? "true" : "false");
    }
    // Must be stable to keep the types in list order: types "b", "a" with limit 10 and
    // has_front_url true give "has_front_url=true&limit=10&type=b&type=a".
    std::stable_sort(params.begin(), params.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string query;
    for (const auto& [name, value] : params) {
      if (!query.empty()) query += '&';
      query += QueryEscape(name) + "=" + QueryEscape(value);
    }
    return query;
  }

 private:
  // Not owned: the service passed to NewClient must outlive this client.
  const HTTPClientService& http_;
  const Config config_;
  const std::shared_ptr<const tools::Logger> logger_;
};

}  // namespace

ClientOption ClientWithLogger(std::shared_ptr<const tools::Logger> logger) {
  // Copies the captured pointer instead of moving it, so one option can be applied to several
  // clients.
  return [logger = std::move(logger)](ClientSettings& settings) { settings.logger = logger; };
}

std::shared_ptr<Interface> NewClient(const HTTPClientService* service, Config config,
                                     const std::vector<ClientOption>& options) {
  // Checked first because the pointer is dereferenced below to bind the client's reference.
  if (service == nullptr) platform::Crash("is nil!");
  // The default goes in before the options run, so an option can replace it and, of two that set
  // the logger, the later wins.
  ClientSettings settings{std::make_shared<DefaultLogger>()};
  for (const auto& option : options) option(settings);
  // An option given no logger leaves nothing to log with: fall back.
  if (!settings.logger) settings.logger = std::make_shared<DefaultLogger>();
  return std::make_shared<client>(*service, std::move(config), std::move(settings.logger));
}

}  // namespace tools::remote::discovery_client
