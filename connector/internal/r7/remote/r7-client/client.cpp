#include "connector/internal/r7/remote/r7-client/client.h"

#include <fmt/format.h>

#include "connector/internal/r7/remote/r7-client/content_disposition.h"
#include "platform/http/url.h"
#include "platform/strings/ascii.h"

namespace r7_client {
namespace {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Wrap;

struct authRequest {
  std::string UserName;
  std::string Password;
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("userName", &authRequest::UserName),
                           Field("password", &authRequest::Password));
  }
};

struct tokenPayload {
  std::string Token;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("token", &tokenPayload::Token));
  }
};

// Every answer carries its payload under "response".
template <class T>
struct envelope {
  T Response{};
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("response", &envelope::Response));
  }
};

bool IsUnreserved(unsigned char c) {
  return platform::strings::IsAlnum(static_cast<char>(c)) ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// One path segment: what a segment may hold stays, the rest (a "/" among
// it) is percent-encoded; "." and ".." are encoded so they are not read as
// path syntax.
std::string EscapeSegment(std::string_view id) {
  if (id == "." || id == "..") {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) out += "%2E";
    return out;
  }
  std::string out;
  for (unsigned char c : id) {
    if (IsUnreserved(c) || std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Form encoding of a query value: space as "+", the rest not unreserved
// percent-encoded.
std::string EscapeQuery(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string EffectivePort(const platform::http::URL& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

// Whether link points at the same scheme, host and port as base: only then
// does the download get the session token.
bool SameOrigin(const platform::http::URL& base, std::string_view link) {
  auto l = platform::http::ParseURL(link);
  return l && l->scheme == base.scheme && platform::strings::EqualFold(l->host, base.host) &&
         EffectivePort(*l) == EffectivePort(base);
}

class client final : public Interface {
 public:
  client(std::string login, std::string password, std::string url,
         const tools::remote::HTTPClientService& http)
      : login_(std::move(login)),
        password_(std::move(password)),
        url_(std::move(url)),
        httpService_(http) {}

  Error CheckConnection(const platform::Context& ctx) override {
    if (auto token = getToken(ctx); !token) {
      return Wrap(token.error(), "r7_client client CheckConnection getToken failed");
    }
    return {};
  }

  Result<ListDirResponse> ListDir(const platform::Context& ctx, std::string_view folder,
                                  const ListDirParams& params) override {
    TRY_ASSIGN(auto token, getToken(ctx), "r7_client client ListDir getToken failed");
    if (folder.empty()) folder = "@common";
    std::string query;
    auto add = [&query](std::string_view name, std::string_view value) {
      if (!query.empty()) query += '&';
      query += fmt::format("{}={}", name, EscapeQuery(value));
    };
    if (!params.Offset.empty()) add("startIndex", params.Offset);
    if (!params.Limit.empty()) add("count", params.Limit);
    if (!params.OrderBy.empty() && !params.OrderDirection.empty()) {
      add("sortBy", params.OrderBy);
      add("sortOrder", params.OrderDirection);
    }
    TRY_ASSIGN(auto url, BuildURL(url_, "api/2.0/files/", {folder}, query),
               "r7_client client ListDir Get failed");
    envelope<ListDirResponse> answer;
    TRY_ASSIGN(auto resp,
               request(ctx).SetHeader("Authorization", token).SetResult(&answer).Get(url),
               "r7_client client ListDir Get failed");
    if (resp.status_code != 200) {
      return Fail(Wrap(platform::Errorf("ListDir return status code: {}", resp.status),
                       "r7_client client ListDir response failed"));
    }
    return std::move(answer.Response);
  }

  Result<GetFileResponse> GetFile(const platform::Context& ctx, std::string_view file_id) override {
    TRY_ASSIGN(auto token, getToken(ctx), "r7_client client GetFile getToken failed");
    TRY_ASSIGN(auto link, getFileLink(ctx, token, file_id),
               "r7_client client GetFile getFileLink failed");
    // The token goes only to the server it was issued by: a link to another
    // origin grants access by itself and must not learn the session token.
    auto base = platform::http::ParseURL(url_);
    if (!base) return Fail(Wrap(base.error(), "r7_client client GetFile Get failed"));
    auto builder = request(ctx);
    // The body stays on the connection: the caller streams it (a CSV file
    // through its decoder and reader, in constant memory) or reads it whole
    // (a workbook), and closes it. The transport reads the socket only as
    // the caller takes bytes, so a slow consumer slows the download.
    builder.SetDoNotParseResponse(true);
    if (SameOrigin(*base, link)) builder.SetHeader("Authorization", token);
    TRY_ASSIGN(auto resp, builder.Get(link), "r7_client client GetFile Get failed");
    if (resp.status_code != 200) {
      return Fail(Wrap(platform::Errorf("GetFile return status code: {}", resp.status),
                       "r7_client client GetFile response failed"));
    }
    TRY_ASSIGN(auto disposition, ParseMediaType(resp.headers.Get("Content-Disposition")),
               "r7_client client GetFile ParseMediaType failed");
    GetFileResponse out;
    if (auto it = disposition.params.find("filename"); it != disposition.params.end()) {
      out.FileName = it->second;
    }
    out.FileLength = resp.content_length;
    out.Reader = std::move(resp.body);
    return out;
  }

 private:
  platform::http::RequestBuilder request(const platform::Context& ctx) const {
    auto builder = httpService_.GetClient().R();
    builder.SetContext(ctx).MarkConfidential();
    return builder;
  }

  Result<std::string> getToken(const platform::Context& ctx) {
    TRY_ASSIGN(auto url, BuildURL(url_, "api/2.0/authentication", {}),
               "r7_client client getToken Post failed");
    envelope<tokenPayload> answer;
    TRY_ASSIGN(auto resp,
               request(ctx).SetBody(authRequest{login_, password_}).SetResult(&answer).Post(url),
               "r7_client client getToken Post failed");
    if (resp.status_code != 201) {
      return Fail(Wrap(platform::Errorf("getToken return status code: {}", resp.status),
                       "r7_client client getToken response failed"));
    }
    return std::move(answer.Response.Token);
  }

  Result<std::string> getFileLink(const platform::Context& ctx, const std::string& token,
                                  std::string_view file_id) {
    TRY_ASSIGN(auto url, BuildURL(url_, "api/2.0/files/file/", {file_id, "presigneduri"}),
               "r7_client client getFileLink Get failed");
    envelope<std::string> answer;
    TRY_ASSIGN(auto resp,
               request(ctx).SetHeader("Authorization", token).SetResult(&answer).Get(url),
               "r7_client client getFileLink Get failed");
    if (resp.status_code != 200) {
      return Fail(Wrap(platform::Errorf("getFileLink return status code: {}", resp.status),
                       "r7_client client getFileLink response failed"));
    }
    return std::move(answer.Response);
  }

  const std::string login_;
  const std::string password_;
  const std::string url_;
  const tools::remote::HTTPClientService& httpService_;
};

}  // namespace

Result<std::string> BuildURL(std::string_view base, std::string_view fixed,
                             const std::vector<std::string_view>& ids, std::string_view query) {
  auto parsed = platform::http::ParseURL(base);
  if (!parsed) return Fail(parsed.error());
  // Segments of the base path and the fixed part, with "." and ".." resolved
  // and empty ones dropped; then each id as one segment.
  std::vector<std::string> segments;
  auto add_path = [&segments](std::string_view path) {
    while (!path.empty()) {
      auto slash = path.find('/');
      std::string_view seg = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (!segments.empty()) segments.pop_back();
        continue;
      }
      segments.emplace_back(seg);
    }
  };
  add_path(parsed->path);
  add_path(fixed);
  for (auto id : ids) {
    // An empty id would vanish when the path is cleaned; keep the call's
    // shape by leaving it out just as cleaning would.
    if (!id.empty()) segments.push_back(EscapeSegment(id));
  }
  std::string path;
  for (const auto& seg : segments) path += "/" + seg;
  parsed->path = path.empty() ? "/" : path;
  if (!query.empty()) {
    parsed->raw_query = parsed->raw_query.empty() ? std::string(query)
                                                  : parsed->raw_query + "&" + std::string(query);
  }
  return parsed->String();
}

std::unique_ptr<Interface> NewClient(std::string login, std::string password, std::string url,
                                     const tools::remote::HTTPClientService& http) {
  return std::make_unique<client>(std::move(login), std::move(password), std::move(url), http);
}

}  // namespace r7_client
