/*
 * Builds and finds errors that carry a ServiceError as their payload, with a text that is made
 * once, when the error is created.
 */
#include "tools/server-errors/service_error.h"

#include <fmt/format.h>

namespace tools::server_errors {

std::string ServiceError::Text() const {
  std::string out = fmt::format("[{}] - {}: {}", Type, Title, Message);
  if (SourceError) out += ", error: " + SourceError.Text();
  return out;
}

platform::Error NewServiceError(ServiceError e) {
  // The text comes first because the next line moves e's strings away.
  std::string text = e.Text();
  return platform::Error::WithPayload(std::move(text), std::move(e));
}

const ServiceError* FindServiceError(const platform::Error& err) {
  return platform::As<ServiceError>(err);
}

}  // namespace tools::server_errors
