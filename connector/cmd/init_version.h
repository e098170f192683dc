#pragma once

#include <string_view>

#include "platform/errors/error.h"

namespace cmd {

// Reads the version of connector `key` from a connector registry document and
// makes it the service version. Fails with the parse error when the document
// does not parse, and with "cannot find key for plugin <key> in
// CONNECTORS.json file" when the key is missing.
platform::Error initVersionFrom(std::string_view registry_json, std::string_view key);

// initVersionFrom with the registry compiled into the program and the
// connector key "r7".
platform::Error initVersion();

}  // namespace cmd
