/*
 * Collects a request in RequestBuilder and sends it through the transport that Client owns.
 * Execute settles the content type, moves the body into the request and makes the round trip.
 * Unless the caller streams the answer, it then reads the body under the size cap, closes it,
 * decodes a 2xx answer and puts an in-memory copy in its place.
 */
#include "platform/http/client.h"

#include "platform/http/curl_transport.h"
#include "platform/http/sniff.h"

namespace platform::http {

namespace {
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
}  // namespace

Client::Client() : Client(NewCurlTransport()) {}

Client::Client(std::unique_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}

// The builder keeps a reference to the current transport, so replacing that transport before the
// send would leave it dangling.
RequestBuilder Client::R() const { return RequestBuilder(*transport_); }

void Client::SetTransport(std::unique_ptr<RoundTripper> transport) {
  transport_ = std::move(transport);
}

void Client::WrapTransport(
    const std::function<std::unique_ptr<RoundTripper>(std::unique_ptr<RoundTripper>)>& wrap) {
  transport_ = wrap(std::move(transport_));
}

RequestBuilder::RequestBuilder(RoundTripper& transport) : transport_(transport) {}

RequestBuilder& RequestBuilder::SetContext(Context ctx) {
  request_.ctx = std::move(ctx);
  return *this;
}

RequestBuilder& RequestBuilder::SetHeader(std::string_view name, std::string_view value) {
  request_.headers.Set(name, value);
  return *this;
}

RequestBuilder& RequestBuilder::SetContentType(std::string_view content_type) {
  return SetHeader("Content-Type", content_type);
}

RequestBuilder& RequestBuilder::SetBody(std::string bytes) {
  body_ = std::move(bytes);
  json_body_ = false;
  return *this;
}

RequestBuilder& RequestBuilder::SetBody(std::unique_ptr<io::Reader> source, std::int64_t length) {
  body_ = StreamBody{std::move(source), length};
  json_body_ = false;
  return *this;
}

RequestBuilder& RequestBuilder::SetDoNotParseResponse(bool on) {
  do_not_parse_ = on;
  return *this;
}

RequestBuilder& RequestBuilder::SetMaxResponseBytes(std::size_t limit) {
  max_response_bytes_ = limit;
  return *this;
}

RequestBuilder& RequestBuilder::MarkConfidential() {
  request_.confidential = true;
  return *this;
}

Result<Response> RequestBuilder::Execute(std::string_view method, std::string_view url) {
  // An encoding failure from the JSON SetBody surfaces here, before anything is sent.
  if (build_error_) return Fail(build_error_);
  request_.method = std::string(method);
  request_.url = std::string(url);
  // A content type set by the caller wins. Otherwise JSON gets its fixed type and non-empty bytes
  // the sniffed one; a stream or an empty body gets none.
  if (!request_.headers.Has("Content-Type")) {
    if (json_body_) {
      request_.headers.Set("Content-Type", kJsonContentType);
    } else if (const auto* bytes = std::get_if<std::string>(&body_); bytes && !bytes->empty()) {
      request_.headers.Set("Content-Type", DetectContentType(*bytes));
    }
  }
  // Must follow the sniffing, which looks into body_; the move leaves the builder without its
  // body.
  request_.body = std::move(body_);

  auto response = transport_.RoundTrip(request_);
  if (!response || do_not_parse_) return response;

  // Read the whole body, then let the caller read the copy.
  const std::int64_t declared = response->content_length;
  auto too_large = [&] {
    return Wrap(ErrBodyTooLarge,
                fmt::format("answer body over the limit of {} bytes", max_response_bytes_));
  };
  // The sign check comes first because a negative length would become a huge unsigned value. A
  // length equal to the limit passes; with a limit of 100, a declared 101 fails before any
  // reading.
  if (declared > 0 && static_cast<std::uint64_t>(declared) > max_response_bytes_) {
    return Fail(too_large());
  }
  auto bytes = io::ReadAll(request_.ctx, *response->body, max_response_bytes_, declared);
  // Gives an answer that outgrows the limit while arriving the same ErrBodyTooLarge as one
  // declared too large, so callers test for one sentinel.
  if (!bytes) return Fail(Is(bytes.error(), io::ErrTooLarge) ? too_large() : bytes.error());
  if (Error err = response->body->Close()) return Fail(err);
  // Other statuses and empty bodies skip decoding and still return as responses, leaving the
  // SetResult record untouched.
  if (decode_ && response->status_code >= 200 && response->status_code < 300 && !bytes->empty()) {
    if (Error err = decode_(*bytes)) return Fail(err);
  }
  response->body = NewBytesBody(std::move(*bytes));
  return response;
}

}  // namespace platform::http
