/*
 * Builds the attributes that describe this process from fixed SDK defaults and two environment
 * variables. DefaultResource lays the result of ResourceFromEnv over the defaults, so a service
 * name from the environment replaces the unknown_service one. Malformed list members do not stop
 * the work: the good ones are kept and the error travels beside the resource.
 */
#include "platform/trace/resource.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <vector>

#include "platform/trace/internal/text.h"

namespace platform::trace {
namespace {

constexpr std::string_view kSdkVersion = "1.0.0";

// The program's file name without directories (glibc keeps it from argv[0]).
std::string ProgramName() {
  return ::program_invocation_short_name ? ::program_invocation_short_name : "";
}

}  // namespace

Resource Resource::Merge(const Resource& a, const Resource& b) {
  Resource out = a;
  for (const auto& [key, value] : b.attributes_) out.attributes_.insert_or_assign(key, value);
  return out;
}

const std::string* Resource::Find(std::string_view key) const {
  // The std::less<> comparator allows the lookup without building a string. The returned pointer
  // points into this resource and must not outlive it.
  auto it = attributes_.find(key);
  return it == attributes_.end() ? nullptr : &it->second;
}

ResourceFromEnvResult ResourceFromEnv(const LookupEnv& env) {
  std::map<std::string, std::string, std::less<>> attributes;
  std::vector<std::string> invalid;
  if (std::optional<std::string> list = env("OTEL_RESOURCE_ATTRIBUTES"); list && !list->empty()) {
    for (std::string_view member : internal::Split(*list, ',')) {
      // Only the first "=" separates, so "k=a=b" gives key k with value "a=b". An empty member, as
      // after a trailing comma, has none and is reported.
      std::size_t eq = member.find('=');
      if (eq == std::string_view::npos) {
        invalid.emplace_back(member);
        continue;
      }
      // Trimmed before decoding, so an encoded blank at the edge survives: " %20x" becomes " x".
      std::string_view raw = internal::TrimSpace(member.substr(eq + 1));
      // A value that does not decode is kept as it was written.
      attributes.insert_or_assign(std::string(internal::TrimSpace(member.substr(0, eq))),
                                  internal::PercentDecode(raw).value_or(std::string(raw)));
    }
  }
  // Runs after the list so that it replaces a service.name given there; an empty variable counts
  // as unset.
  if (std::optional<std::string> name = env("OTEL_SERVICE_NAME"); name && !name->empty()) {
    attributes.insert_or_assign("service.name", *name);
  }
  Error err;
  if (!invalid.empty()) {
    err = Errorf("missing value in OTEL_RESOURCE_ATTRIBUTES: [{}]", fmt::join(invalid, " "));
  }
  return {Resource(std::move(attributes)), std::move(err)};
}

ResourceFromEnvResult DefaultResource(const LookupEnv& env) {
  Resource sdk({
      {"service.name", "unknown_service:" + ProgramName()},
      {"telemetry.sdk.language", "cpp"},
      {"telemetry.sdk.name", "opentelemetry"},
      {"telemetry.sdk.version", std::string(kSdkVersion)},
  });
  ResourceFromEnvResult from_env = ResourceFromEnv(env);
  return {Resource::Merge(sdk, from_env.resource), std::move(from_env.err)};
}

}  // namespace platform::trace
