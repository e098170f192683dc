#pragma once

// RequestParser: reads one request's header into our own types and checks
// the framing rules a server must enforce before it trusts a request to
// delimit the next one. Body bytes of a chunked request are decoded into the
// caller's buffer. Not thread-safe; owned by one connection.

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

#include "platform/http/request.h"

namespace platform::http::internal {

// s without the spaces and tabs around it (header values, list items).
std::string_view TrimOws(std::string_view s);

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // header_limit: the most header bytes accepted before header_limit fails.
  explicit RequestParser(std::uint32_t header_limit);

  // Fills *req (method, target, path, query, proto, headers, content length)
  // from the parsed header, moving the header fields out. Returns 0, or the
  // status that refuses the request: 400 for a malformed target, a missing or
  // repeated Host, a transfer coding on HTTP/1.0 or one that does not end in
  // "chunked"; 501 for a transfer coding before "chunked" that we cannot undo.
  int Build(Request* req);

  // Where the next decoded body bytes of a chunked request go; a full buffer
  // ends put() with need_buffer.
  char* out = nullptr;
  std::size_t out_size = 0;

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return Put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t Put(string_view body, error_code& ec);

  std::string method_;
  std::string target_;
  int version_ = 11;
  Headers headers_;
  int hosts_ = 0;
  std::string transfer_encoding_;  // every Transfer-Encoding value, joined by ","
};

}  // namespace platform::http::internal
