#pragma once

// Resource: the attributes that describe the entity producing spans (service
// name, version, SDK). A plain value; immutable once built.

#include <map>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/trace/env.h"

namespace platform::trace {

class Resource {
 public:
  Resource() = default;
  explicit Resource(std::map<std::string, std::string, std::less<>> attributes)
      : attributes_(std::move(attributes)) {}
  Resource(std::initializer_list<std::pair<const std::string, std::string>> attributes)
      : attributes_(attributes) {}

  // a with b's attributes over it: on the same key b wins.
  static Resource Merge(const Resource& a, const Resource& b);

  // The value of key, or nothing.
  const std::string* Find(std::string_view key) const;
  const std::map<std::string, std::string, std::less<>>& Attributes() const { return attributes_; }

 private:
  std::map<std::string, std::string, std::less<>> attributes_;
};

struct ResourceFromEnvResult {
  Resource resource;
  // Members of OTEL_RESOURCE_ATTRIBUTES that were skipped, if any.
  Error err;
};

// The attributes of OTEL_RESOURCE_ATTRIBUTES (comma-separated key=value,
// values percent-decoded; a member without "=" is skipped and reported) with
// service.name from OTEL_SERVICE_NAME over them when that is set.
ResourceFromEnvResult ResourceFromEnv(const LookupEnv& env);

// The SDK's defaults: service.name "unknown_service:<program name>", the
// telemetry.sdk.* attributes of this tracer, then ResourceFromEnv over them.
ResourceFromEnvResult DefaultResource(const LookupEnv& env);

}  // namespace platform::trace
