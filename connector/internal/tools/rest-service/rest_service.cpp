/*
 * Supports REST handlers on both sides of a request: reading a body up to a limit, checking input,
 * and answering with errors. A validation failure goes through ValidationResult, which turns it
 * into a ServiceError with status 400 and uses FieldMap to reshape the failures of single fields.
 * ResponseError later looks for such a ServiceError in the error it is given and writes it as
 * JSON, or falls back to a fixed 500 answer.
 */
#include "connector/internal/tools/rest-service/rest_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/errors/crash.h"
#include "platform/json/encode.h"
#include "platform/strings/ascii.h"
#include "platform/trace/context.h"
#include "tools/logging/system-logger/system_logger.h"
#include "tools/server-errors/service_error.h"

namespace rest_service {

const platform::Error ErrRequestBodyTooLarge = platform::Error::New("http: request body too large");

platform::Result<std::size_t> RequestBodySource::Read(const platform::Context& ctx,
                                                      std::span<char> out) {
  // A declared length over the limit fails before any of the body is read. The test for a positive
  // length makes the cast to unsigned sound; with zero or a negative length only the count of
  // bytes below applies.
  if (request_.content_length > 0 &&
      static_cast<std::uint64_t>(request_.content_length) > limit_) {
    return platform::Fail(ErrRequestBodyTooLarge);
  }
  // One byte beyond the limit is asked for, to tell "exactly at the limit"
  // from "over it".
  const std::size_t want = std::min(out.size(), left_ + 1);
  // A request without a body reads as zero bytes, not as an error.
  if (!request_.body) return std::size_t{0};
  auto n = request_.body->ReadBody(ctx, out.data(), want);
  if (!n) return n;
  // With left_ at 10 and a larger out, 11 bytes are asked for. Getting 11 fails; getting 10 brings
  // left_ to 0, and the next read asks for one byte to see whether the body goes on.
  if (*n > left_) return platform::Fail(ErrRequestBodyTooLarge);
  left_ -= *n;
  return n;
}
namespace {

namespace se = tools::server_errors;

// The body of an error answer that carries a ServiceError.
struct ResponseErrorBody {
  // Held by reference, so the error must stay alive until WriteJson has run.
  const se::ServiceError& e;
  std::string trace_id;

  void WriteJson(platform::json::Writer& w) const {
    w.BeginObject();
    w.Key("code");
    w.String(e.Type);
    w.Key("httpCode");
    w.Int(e.HttpCode);
    w.Key("title");
    w.String(e.Title);
    w.Key("message");
    w.String(e.Message);
    if (e.SourceError) {
      w.Key("error");
      w.String(e.SourceError.Text());
    }
    // An absent value and a JSON null are treated alike: the key is left out.
    if (e.Errors && !e.Errors->is_null()) {
      w.Key("errors");
      platform::json::WriteValue(w, *e.Errors);
    }
    w.Key("traceID");
    w.String(trace_id);
    w.EndObject();
  }
};

// The answer for an error that holds no ServiceError: the generic
// internal-error record, without a trace id.
constexpr std::string_view kInternalErrorBody =
    R"({"code":"internal server error","Title":"Internal server error",)"
    R"("Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})";

// Whether text is not empty and each of its bytes is an ASCII letter, an
// ASCII digit or one of `extra`.
bool OnlyAlnumAnd(std::string_view text, std::string_view extra) {
  // The loop would accept an empty text, while the patterns need at least one character.
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = platform::strings::IsAlnum(c);
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// Registers the two custom rules. RegisterRule returns an error that tests true on failure, and
// the process then crashes, so a constructed Service has both rules.
Service::Service() {
  // ^[a-zA-Z0-9._]+$ and ^[a-zA-Z0-9!$#%@]+$, written out: two character
  // classes need no pattern engine. No record of this service uses them.
  if (validator_.RegisterRule("username-custom",
                              [](std::string_view text) { return OnlyAlnumAnd(text, "._"); })) {
    platform::Crash("rest_service newValidator RegisterValidation username failed");
  }
  if (validator_.RegisterRule("password-custom",
                              [](std::string_view text) { return OnlyAlnumAnd(text, "!$#%@"); })) {
    platform::Crash("rest_service newValidator RegisterValidation password failed");
  }
}

platform::json::Value Service::ParamsObject(const platform::http::RequestContext& c) {
  platform::json::Object params;
  for (const auto& [name, value] : c.params()) params.emplace_back(name, value);
  return platform::json::Value(std::move(params));
}

// Turns field failures into an object keyed by path, each entry holding the failed rule as "key"
// and its parameter as "condition". The part before the first dot is dropped and indexes become
// dotted: "Request.items[0].name" gives "items.0.name". A namespace without a dot gives the empty
// path. The map orders the entries by path.
platform::json::Value FieldMap(const platform::json::FieldErrors& errors) {
  std::map<std::string, std::pair<std::string, std::string>> fields;
  for (const auto& fe : errors.errors) {
    std::string path = fe.Namespace;
    const std::size_t dot = path.find('.');
    path = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    std::string clean;
    clean.reserve(path.size());
    for (char ch : path) {
      if (ch == '[') {
        clean += '.';
      } else if (ch != ']') {
        clean += ch;
      }
    }
    fields[clean] = {fe.Tag, fe.Param};  // a later failure of the same path wins
  }
  platform::json::Object out;
  for (auto& [path, rule] : fields) {
    out.emplace_back(path, platform::json::Value(platform::json::Object{
                               {"key", platform::json::Value(rule.first)},
                               {"condition", platform::json::Value(rule.second)}}));
  }
  return platform::json::Value(std::move(out));
}

// No error gives an empty error back. Field failures are reported as a structured map without the
// source error; another error, such as one from reading or decoding, is kept as the source, so its
// text reaches the answer under "error".
platform::Error Service::ValidationResult(platform::Error err) {
  if (!err) return {};
  if (const auto* fields = platform::As<platform::json::FieldErrors>(err)) {
    return se::NewServiceError({se::ErrValidation, "Validation request error", "validation error",
                                400, {}, FieldMap(*fields)});
  }
  return se::NewServiceError(
      {se::ErrBadRequest, "Bad request", "validation error", 400, err, std::nullopt});
}

// Logs the full error first, then answers. The status and body come from the ServiceError if err
// holds one.
void Service::ResponseError(platform::http::RequestContext& c, const platform::Error& err) const {
  const se::ServiceError* found = se::FindServiceError(err);
  tools::logging::System().ErrorfWithCtx(c.ctx(), "rest-service ResponseError: {}", err.Text());
  c.Abort();
  if (found) {
    c.JSON(found->HttpCode, ResponseErrorBody{*found, platform::trace::TraceIdHex(c.ctx())});
    return;
  }
  // The text of an error without a ServiceError goes to the log only; the client gets the fixed
  // body.
  c.Data(500, platform::http::RequestContext::kJsonContentType, kInternalErrorBody);
}

std::shared_ptr<const Service> NewRestService() { return std::make_shared<const Service>(); }

}  // namespace rest_service
