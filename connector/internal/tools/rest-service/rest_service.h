#pragma once

// The rest service: how every handler reads its request and answers its
// failures. It decodes a JSON body or the path parameters into a request
// record, sanitises and validates the record, and turns an error into the
// JSON error body with the right status. One instance is shared by all
// handlers; it keeps no per-request state and is safe for concurrent use.

#include <memory>
#include <span>
#include <string>

#include "platform/errors/error.h"
#include "platform/http/router.h"
#include "platform/io/reader.h"
#include "platform/json/bind.h"
#include "platform/json/stream_reader.h"
#include "platform/json/validate.h"
#include "platform/json/value.h"

namespace rest_service {

// The largest request body that is decoded; a plugin request is a few
// kilobytes, so anything near this is not a protocol request.
inline constexpr std::size_t kMaxBodyBytes = std::size_t(64) << 20;

// The refusal of a body past kMaxBodyBytes: "http: request body too large".
extern const platform::Error ErrRequestBodyTooLarge;

// A request's body as the JSON reader's input, read from the connection as
// the reader needs it (the body is never held whole), failing with
// ErrRequestBodyTooLarge past `limit` bytes. A body whose declared
// Content-Length passes the limit is refused at the first read, before any
// of it is read. Not thread-safe; owned by the request's worker.
class RequestBodySource final : public platform::io::Reader {
 public:
  RequestBodySource(const platform::http::Request& request, std::size_t limit)
      : request_(request), limit_(limit), left_(limit) {}
  // Reads through the request's own body source; ctx bounds the read too.
  platform::Result<std::size_t> Read(const platform::Context& ctx, std::span<char> out) override;

 private:
  const platform::http::Request& request_;
  const std::size_t limit_;
  std::size_t left_;
};

class Service {
 public:
  // Builds the validator with the custom rules; a failure to do so is a
  // programming error and stops the process.
  Service();

  // Decodes the first JSON value of the body into *record (member names in
  // any case, unknown members ignored), then sanitises and validates it. The
  // body is decoded as it arrives; what follows the first value is not read.
  template <class T>
  platform::Error Bind(platform::http::RequestContext& c, T* record) const {
    RequestBodySource body(c.request, kMaxBodyBytes);
    platform::json::StreamReader reader(body);
    if (platform::Error err = platform::json::Decode(c.ctx(), reader, record)) {
      return platform::Wrap(err, "rest_service service Bind ShouldBindWith failed");
    }
    if (platform::Error err = Sanitize(c.ctx(), record)) {
      return platform::Wrap(err, "rest_service service Bind Sanitize failed");
    }
    if (platform::Error err = Validate(c.ctx(), *record)) {
      return platform::Wrap(err, "rest_service service Bind Validate failed");
    }
    return {};
  }

  // Fills *record's members from the route's path parameters (by their
  // declared names), then sanitises and validates it.
  template <class T>
  platform::Error BindUri(platform::http::RequestContext& c, T* record) const {
    if (platform::Error err = platform::json::Bind(ParamsObject(c), record)) {
      return platform::Wrap(err, "rest_service service BindUri ShouldBindUri failed");
    }
    if (platform::Error err = Sanitize(c.ctx(), record)) {
      return platform::Wrap(err, "rest_service service BindUri Sanitize failed");
    }
    if (platform::Error err = Validate(c.ctx(), *record)) {
      return platform::Wrap(err, "rest_service service BindUri Validate failed");
    }
    return {};
  }

  // No record of this service declares a transformation: nothing changes.
  template <class T>
  platform::Error Sanitize(const platform::Context&, T*) const {
    return {};
  }

  // Checks the record's field rules. Fields failing their rules give a
  // "validation error" ServiceError with the field map as details; any other
  // validator failure a "bad request" ServiceError.
  template <class T>
  platform::Error Validate(const platform::Context&, const T& record) const {
    return ValidationResult(validator_.Validate(record));
  }

  // Logs err and answers it: with the ServiceError's status and the JSON
  // error body when err holds one, else 500 with the internal-error form.
  // Stops the handler chain.
  void ResponseError(platform::http::RequestContext& c, const platform::Error& err) const;

 private:
  static platform::json::Value ParamsObject(const platform::http::RequestContext& c);
  static platform::Error ValidationResult(platform::Error err);

  platform::json::Validator validator_;
};

std::shared_ptr<const Service> NewRestService();

// The JSON form of a failed-fields map: {"path": {"key": rule, "condition": param}, ...}
// with paths as "connect_fields.0.value".
platform::json::Value FieldMap(const platform::json::FieldErrors& errors);

}  // namespace rest_service
