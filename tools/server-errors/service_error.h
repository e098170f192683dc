#pragma once

// ServiceError: an error that knows how it is to be shown to an HTTP client:
// a machine-readable code, a title, a message, a status, the underlying error
// and optional details. It travels as the payload of a platform::Error, so it
// survives any number of wraps and is found again with As<ServiceError>.

#include <optional>
#include <string>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace tools::server_errors {

// A machine-readable error code; its text form is the text itself.
using ServiceErrorType = std::string;

inline const ServiceErrorType ErrBadRequest = "bad request";
inline const ServiceErrorType ErrValidation = "validation error";
inline const ServiceErrorType ErrInternal = "internal server error";
inline const ServiceErrorType ErrBadGateway = "bad gateway";

struct ServiceError {
  ServiceErrorType Type;
  std::string Title;
  std::string Message;
  int HttpCode = 0;
  platform::Error SourceError;                 // empty when there is none
  std::optional<platform::json::Value> Errors;  // details; none when absent

  // "[Type] - Title: Message", then ", error: <source>" when there is a source.
  std::string Text() const;
};

// The error carrying e; its text is e.Text().
platform::Error NewServiceError(ServiceError e);

// The ServiceError in err's chain, outermost first; nullptr when none.
const ServiceError* FindServiceError(const platform::Error& err);

// One failed field rule of a validation error.
struct ValidationErrorField {
  std::string Namespace;  // the field's path; not written
  std::string Key;        // the rule that failed: required, gt, ...
  std::string Condition;  // the rule's parameter, "" when it has none
};

}  // namespace tools::server_errors
