// Fuzzes the request parser the server's connections use: the request line
// and header fields (Beast's parser with our framing checks in Build), then
// the decoding of a chunked body into the caller's buffer, chunk-size lines,
// extensions and trailers included. The parser is driven as a connection
// drives it: bytes arrive in pieces, the unconsumed rest is kept and offered
// again with the next piece, and chunked body bytes go to a bounded buffer.
//
// The first input byte picks the piece size and the body buffer size; the
// rest is what the client sent. Checked: the outcome (refusal status, the
// request built, the decoded body and how the body ended) is the same when
// everything arrives at once into a large buffer, except that a malformed
// head that never ends may be refused early only when it arrives at once. A
// body with a Content-Length is read by the connection without the parser,
// so only its length is compared.
//
// Not covered: the socket side of connection*.cpp (reading, waiting, the
// prebuffer's growth) and the discarding of unread bodies.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/internal/request_parser.h"

namespace {

namespace bhttp = boost::beast::http;
using platform::http::internal::RequestParser;

// The connection's header limit with its default of 8 KiB of fields.
constexpr std::uint32_t kHeaderLimit = 8192 + 4096;
// Longer inputs only slow the search.
constexpr std::size_t kMaxInput = 64 * 1024;

struct Outcome {
  std::string text;  // everything compared, in one text

  void Add(std::string_view name, std::string_view value) {
    text += name;
    text += '=';
    text += std::to_string(value.size());
    text += ':';
    text += value;
    text += '\n';
  }
};

Outcome Run(std::string_view input, std::size_t piece, std::size_t out_size) {
  Outcome out;
  RequestParser parser(kHeaderLimit);
  std::string in;
  std::size_t fed = 0;
  auto feed = [&] {
    if (fed == input.size()) return false;
    const std::size_t n = std::min(piece, input.size() - fed);
    in.append(input.substr(fed, n));
    fed += n;
    return true;
  };

  // 1. The header, as Connection::ReadHeader reads it.
  while (true) {
    if (!in.empty()) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      if (used > in.size()) std::abort();
      in.erase(0, used);
      if (!ec && parser.is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) {
        out.Add("refused", ec == bhttp::error::header_limit ? "431" : "400");
        return out;
      }
      if (!ec && used > 0) continue;
    }
    if (!feed()) {
      out.Add("end", "eof in header");
      return out;
    }
  }

  // 2. The request, as Connection::BeginRequest builds it.
  platform::http::Request req;
  if (int status = parser.Build(&req)) {
    out.Add("refused", std::to_string(status));
    return out;
  }
  out.Add("method", req.method);
  out.Add("target", req.target);
  out.Add("path", req.path);
  out.Add("query", req.raw_query);
  out.Add("proto", req.proto);
  out.Add("length", std::to_string(req.content_length));
  out.Add("keep-alive", parser.keep_alive() ? "1" : "0");
  for (const auto& [name, value] : req.headers.fields()) out.Add(name, value);
  if (!parser.chunked()) {
    if (req.content_length < 0) std::abort();
    return out;
  }
  if (req.content_length != -1) std::abort();

  // 3. The chunked body, as Connection::ReadChunked decodes it.
  std::vector<char> buf(out_size);
  std::string body;
  while (true) {
    parser.out = buf.data();
    parser.out_size = out_size;
    if (!in.empty()) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      if (used > in.size() || parser.out_size > out_size) std::abort();
      in.erase(0, used);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = out_size - parser.out_size;
      body.append(buf.data(), got);
      if (parser.is_done()) {
        out.Add("end", "done");
        break;
      }
      if (ec && ec != bhttp::error::need_more) {
        out.Add("end", "bad chunk");
        break;
      }
      if (got > 0 || (!ec && used > 0)) continue;
    }
    if (!feed()) {
      out.Add("end", "eof in body");
      break;
    }
  }
  out.Add("body", body);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = 1 + (data[0] & 0x0f) * 3;
  const std::size_t out_size = 1 + (data[0] >> 4) * 5;
  const Outcome whole = Run(input, input.size() + 1, 1 << 17);
  const Outcome pieces = Run(input, piece, out_size);
  // Beast checks the start line of what it has as soon as it gets bytes, but
  // after a need_more it waits for the end of the header: a malformed head
  // that never ends is refused at once only when it arrived at once.
  auto unfinished = [](const Outcome& a, const Outcome& b) {
    return a.text == "end=13:eof in header\n" && b.text.starts_with("refused=");
  };
  if (unfinished(whole, pieces) || unfinished(pieces, whole)) return 0;
  if (whole.text != pieces.text) {
    std::fprintf(stderr, "at once:\n%s\nin pieces of %zu into %zu:\n%s\n", whole.text.c_str(), piece, out_size,
                 pieces.text.c_str());
    std::abort();
  }
  return 0;
}
