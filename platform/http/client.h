#pragma once

// Client: the outbound HTTP client. It holds a chain of transport stages
// (see transport.h), the platform's libcurl transport at its end, and
// builds requests on it:
//
//   LoginAnswer answer;
//   auto resp = client.R()
//                   .SetContext(ctx)
//                   .SetHeader("Authorization", token)
//                   .SetBody(LoginRequest{login, password})  // JSON
//                   .SetResult(&answer)                      // decoded on 2xx
//                   .MarkConfidential()
//                   .Post(base + "/api/2.0/authentication");
//   if (!resp) return Fail(Wrap(resp.error(), "... Post failed"));
//   if (resp->status_code != 201) ... resp->status ...
//
// Unless SetDoNotParseResponse(true) was asked for, the send reads the
// whole response body before it returns and the response's body replays
// that copy from memory; with it, the body is left on the connection for the
// caller to read in pieces and close (Response closes it when destroyed):
//
//   auto resp = client.R().SetContext(ctx).SetDoNotParseResponse(true).Get(link);
//   char buf[64 * 1024];
//   while (true) {
//     auto n = resp->body->Read(ctx, buf);
//     if (!n) return Fail(n.error());
//     if (*n == 0) break;
//     consume(std::string_view(buf, *n));
//   }
//   TRY(resp->body->Close(), "...");
//
// The client is safe for concurrent use once built; the transport is set
// or wrapped only while it is being built.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/http/outbound_request.h"
#include "platform/http/response.h"
#include "platform/http/transport.h"
#include "platform/io/reader.h"
#include "platform/json/bind.h"
#include "platform/json/encode.h"

namespace platform::http {

class RequestBuilder;

// The cap on an answer that a send reads whole: 64 MiB.
inline constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{64} << 20;

class Client {
 public:
  // A client over a new libcurl transport with its defaults.
  Client();
  explicit Client(std::unique_ptr<RoundTripper> transport);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts a new request. The client must outlive the request and its send.
  RequestBuilder R() const;

  // Replaces the transport.
  void SetTransport(std::unique_ptr<RoundTripper> transport);
  // Replaces the transport with wrap(current transport): a stage added this
  // way becomes the outermost one.
  void WrapTransport(
      const std::function<std::unique_ptr<RoundTripper>(std::unique_ptr<RoundTripper>)>& wrap);
  RoundTripper& transport() const { return *transport_; }

 private:
  std::unique_ptr<RoundTripper> transport_;
};

// One request under construction. Not thread-safe; used for one send.
class RequestBuilder {
 public:
  explicit RequestBuilder(RoundTripper& transport);
  RequestBuilder(RequestBuilder&&) = default;

  // The context bounding the call (cancellation, deadline, trace context);
  // the background context when none is set.
  RequestBuilder& SetContext(Context ctx);
  // Sets a header, replacing earlier values of the same name.
  RequestBuilder& SetHeader(std::string_view name, std::string_view value);
  RequestBuilder& SetContentType(std::string_view content_type);

  // A body of bytes sent as they are. Without a content type of its own the
  // request gets the sniffed one (see sniff.h): a JSON text goes out as
  // "text/plain; charset=utf-8".
  RequestBuilder& SetBody(std::string bytes);
  RequestBuilder& SetBody(std::string_view bytes) { return SetBody(std::string(bytes)); }
  RequestBuilder& SetBody(const char* bytes) { return SetBody(std::string(bytes)); }
  // A body read from source while the request is sent; length is sent as
  // Content-Length when known, else the body goes chunked. No content type
  // is added.
  RequestBuilder& SetBody(std::unique_ptr<io::Reader> source, std::int64_t length = -1);
  // A JSON body encoded from a record (or any value json::Marshal takes).
  // Without a content type of its own the request gets
  // "application/json; charset=utf-8". An encoding failure fails the send.
  template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view> &&
           !std::is_convertible_v<T, std::unique_ptr<io::Reader>>)
      RequestBuilder& SetBody(const T& value) {
    auto text = json::Marshal(value);
    if (!text) {
      build_error_ = text.error();
      return *this;
    }
    body_ = std::move(*text);
    json_body_ = true;
    return *this;
  }

  // Names a record into which the body of a 2xx answer is decoded (when the
  // body is read by the send and is not empty). A body that does not decode
  // fails the send. *out must outlive the send.
  template <class T>
  RequestBuilder& SetResult(T* out) {
    decode_ = [out](std::string_view body) { return json::BindBody(body, out); };
    return *this;
  }
  // Leaves the response body unread for the caller to stream.
  RequestBuilder& SetDoNotParseResponse(bool on);
  // The most bytes of an answer that the send reads whole
  // (kDefaultMaxResponseBytes unless set). A larger answer, declared or
  // arriving, fails the send with ErrBodyTooLarge before more is read.
  RequestBuilder& SetMaxResponseBytes(std::size_t limit);
  // Marks the request as carrying a secret (see OutboundRequest).
  RequestBuilder& MarkConfidential();

  // Sends the request. Fails with the transport's error, with the error of
  // reading the body (ErrBodyTooLarge past the cap), or with the decoding
  // error of SetResult; any HTTP status is a response. A body read whole
  // with a declared length is read into one buffer of that size.
  [[nodiscard]] Result<Response> Get(std::string_view url) { return Execute("GET", url); }
  [[nodiscard]] Result<Response> Post(std::string_view url) { return Execute("POST", url); }
  [[nodiscard]] Result<Response> Put(std::string_view url) { return Execute("PUT", url); }
  [[nodiscard]] Result<Response> Delete(std::string_view url) { return Execute("DELETE", url); }
  [[nodiscard]] Result<Response> Execute(std::string_view method, std::string_view url);

 private:
  RoundTripper& transport_;
  OutboundRequest request_;
  RequestBody body_;
  bool json_body_ = false;
  bool do_not_parse_ = false;
  std::size_t max_response_bytes_ = kDefaultMaxResponseBytes;
  std::function<Error(std::string_view)> decode_;
  Error build_error_;
};

}  // namespace platform::http
