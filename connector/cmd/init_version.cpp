/*
 * Looks up one connector in a JSON registry and stores its version through tools::SetVersion; each
 * error return leaves before that call, so a failure keeps the earlier version.
 */
#include "connector/cmd/init_version.h"

#include "connector/config/constants_r7.h"
#include "connector/connectors_registry.h"
#include "platform/json/value.h"
#include "tools/version.h"

namespace cmd {

platform::Error initVersionFrom(std::string_view registry_json, std::string_view key) {
  auto doc = platform::json::Parse(registry_json);
  if (!doc) return doc.error();
  if (doc->kind() != platform::json::Kind::kObject) {
    return platform::Error::New("json: cannot unmarshal registry: not an object");
  }
  const platform::json::Value* entry = doc->Find(key);
  if (!entry) {
    return platform::Errorf("cannot find key for plugin {} in CONNECTORS.json file", key);
  }
  // A missing or null version is accepted: the function returns success and leaves the service
  // version as it was. Any other non-string value is an error.
  const platform::json::Value* version = entry->Find("version");
  if (version && version->kind() == platform::json::Kind::kString) {
    tools::SetVersion(version->as_string());
  } else if (version && !version->is_null()) {
    return platform::Error::New("json: cannot unmarshal version of registry entry: not a string");
  }
  return {};
}

platform::Error initVersion() { return initVersionFrom(connector::ConnectorsJSON(), config::ConnectorKey); }

}  // namespace cmd
