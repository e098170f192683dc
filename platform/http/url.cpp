#include "platform/http/url.h"

#include <curl/curl.h>

#include <memory>

namespace platform::http {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// One part of u; empty when the URL has none.
Result<std::string> Part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, part, &raw, 0);
  std::unique_ptr<char, CurlTextDeleter> text(raw);
  switch (rc) {
    case CURLUE_OK:
      return std::string(text.get());
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
    case CURLUE_NO_FRAGMENT:
      return std::string();
    default:
      return Fail(Error::New(curl_url_strerror(rc)));
  }
}

std::string Compose(const URL& u, bool redact, bool drop_query) {
  std::string out = u.scheme + "://";
  if (!u.user.empty() || u.has_password) {
    out += u.user;
    if (u.has_password) out += redact ? ":xxxxx" : ":" + u.password;
    out += '@';
  }
  out += u.HostPort();
  out += u.path;
  if (drop_query) return out;
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

}  // namespace

std::string URL::HostPort() const { return port.empty() ? host : host + ":" + port; }

std::string URL::String() const { return Compose(*this, false, false); }

std::string URL::Redacted(bool drop_query) const { return Compose(*this, true, drop_query); }

Result<URL> ParseURL(std::string_view text) {
  // The cause holds the reason alone, for texts that must not repeat the URL.
  auto fail = [&](std::string_view why) {
    return Fail(Wrap(Error::New(std::string(why)), fmt::format("parse \"{}\"", text)));
  };
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  // Only parse as given: no scheme guessing, the path kept as written.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));

  URL out;
  struct Field {
    CURLUPart part;
    std::string* to;
  };
  const Field fields[] = {
      {CURLUPART_SCHEME, &out.scheme},     {CURLUPART_USER, &out.user},
      {CURLUPART_PASSWORD, &out.password}, {CURLUPART_HOST, &out.host},
      {CURLUPART_PORT, &out.port},         {CURLUPART_PATH, &out.path},
      {CURLUPART_QUERY, &out.raw_query},   {CURLUPART_FRAGMENT, &out.fragment},
  };
  for (const auto& f : fields) {
    auto value = Part(u.get(), f.part);
    if (!value) return fail(value.error().Text());
    *f.to = std::move(*value);
  }
  char* raw = nullptr;
  out.has_password = curl_url_get(u.get(), CURLUPART_PASSWORD, &raw, 0) == CURLUE_OK;
  curl_free(raw);
  if (out.scheme != "http" && out.scheme != "https") {
    return fail("unsupported protocol scheme \"" + out.scheme + "\"");
  }
  if (out.host.empty()) return fail("no host in URL");
  if (out.path.empty()) out.path = "/";
  return out;
}

}  // namespace platform::http
