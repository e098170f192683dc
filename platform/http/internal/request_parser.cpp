/*
 * Turns one request header into a Request and passes body bytes on to a buffer the caller
 * provides. Beast drives the callbacks: the request line and fields are copied into members as
 * they are parsed, then Build checks framing and Host, splits the target and moves the members
 * out. Build therefore runs after the header is complete, and once per parser. Body bytes go
 * separately through Put, to wherever out and out_size point at that moment.
 */
#include "platform/http/internal/request_parser.h"
#include "platform/strings/ascii.h"

#include <boost/beast/http/error.hpp>
#include <cstring>

#include "platform/http/headers.h"

namespace platform::http::internal {

namespace bhttp = boost::beast::http;

namespace {

using platform::strings::HexValue;

// Decodes %XX escapes of a URL path; false when an escape is malformed.
bool DecodePath(std::string_view in, std::string* out) {
  out->clear();
  if (in.find('%') == std::string_view::npos) {
    out->assign(in);
    return true;
  }
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input: "/%4" has size 3 and i is 1, so it is refused, while
    // "/%41" passes and yields 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The path and query of an absolute-form target ("http://host/path?q"), or
// the target itself when it is not one.
std::string_view OriginPart(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::size_t end = rest.find_first_of("/?");
      if (end == std::string_view::npos) return "/";
      rest.remove_prefix(end);
      return rest;
    }
  }
  return target;
}

}  // namespace

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

RequestParser::RequestParser(std::uint32_t header_limit) {
  this->header_limit(header_limit);
  // Without this, Beast applies its own default limit to the request body.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value,
                                  error_code&) {
  std::string_view v(value.data(), value.size());
  if (f == bhttp::field::host) ++hosts_;
  if (f == bhttp::field::transfer_encoding) {
    // Repeated fields form one list: "gzip" then "chunked" becomes "gzip,chunked", so Build judges
    // the codings together.
    if (!transfer_encoding_.empty()) transfer_encoding_ += ',';
    transfer_encoding_ += v;
  }
  headers_.Add(std::string_view(name.data(), name.size()), v);
}

// Copies what fits and returns that count, so the parser knows how much was consumed. With
// out_size 4 and 10 bytes of body, 4 are copied and need_buffer stops the parser until the caller
// sets a new buffer; an exact fit is no error.
std::size_t RequestParser::Put(string_view body, error_code& ec) {
  const std::size_t n = std::min(out_size, body.size());
  if (n > 0) std::memcpy(out, body.data(), n);
  out += n;
  out_size -= n;
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

int RequestParser::Build(Request* req) {
  // 1. Framing: the only transfer coding we undo is a single "chunked"; any
  // other list would leave the body's end unknown, and HTTP/1.0 has none.
  if (!transfer_encoding_.empty()) {
    if (version_ < 11) return 400;
    std::string_view list = transfer_encoding_;
    std::string_view last;
    int codings = 0;
    // Empty items don't count. "gzip, chunked" gives two codings and 501; "chunked, gzip" ends in
    // the wrong one and gives 400.
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = TrimOws(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (item.empty()) continue;
      last = item;
      ++codings;
    }
    if (!EqualFold(last, "chunked")) return 400;
    if (codings > 1) return 501;
  }
  // 2. Exactly one Host on HTTP/1.1; never two.
  if (hosts_ > 1 || (version_ >= 11 && hosts_ == 0)) return 400;

  // 3. The target: origin form, absolute form, or "*" for OPTIONS.
  req->method = std::move(method_);
  req->target = std::move(target_);
  req->proto = version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req->headers = std::move(headers_);
  // origin and raw_path are views into req->target, so it must stay unchanged until they are used.
  std::string_view origin = OriginPart(req->target);
  std::size_t q = origin.find('?');
  std::string_view raw_path = origin.substr(0, q);
  // The split comes before decoding, so an escaped "?" stays in the path: "/a%3Fb?c=1" gives path
  // "/a?b" and query "c=1", which is left undecoded.
  if (q != std::string_view::npos) req->raw_query.assign(origin.substr(q + 1));
  if (raw_path.empty() || raw_path[0] != '/' || !DecodePath(raw_path, &req->path)) {
    if (raw_path != "*" || req->method != "OPTIONS") return 400;
    req->path = "*";
  }
  if (auto len = content_length()) {
    req->content_length = static_cast<std::int64_t>(*len);
  } else {
    // -1 marks a chunked body, whose length isn't known in advance; 0 means no body.
    req->content_length = chunked() ? -1 : 0;
  }
  return 0;
}

}  // namespace platform::http::internal
