/*
 * Holds a plugin's description of itself: its name, version and kinds, its status, and the form
 * fields for connecting and querying. JsonFields maps the members to snake_case names and fixes
 * the order in which they are written.
 */
#pragma once

// The answer of the info operation: what the plugin is and how to connect.

#include <optional>
#include <string>
#include <vector>

#include "tools/types/descriptor.h"

namespace tools::plugin_client {

struct InfoResponse {
  std::string PluginName;
  // The lists of this record are optional so that an absent list (null) stays distinct from a
  // present one without elements.
  std::optional<std::vector<types::DatasourceType>> DatasourceTypes;
  std::string Version;
  std::optional<std::vector<types::PluginType>> Type;
  std::string SourceType;
  types::SourceType CacheType;
  // A plugin that does not set its status reports false.
  types::PluginStatus Status = false;
  std::optional<std::vector<types::FieldInfo>> ConnectFields;
  std::optional<std::vector<types::AdditionalFieldInfo>> AdditionalConnectFields;
  // Has a named default, so an answer that leaves it unset still carries a defined view.
  types::PluginQueryView QueryView = types::PluginQueryView::PluginQueryViewFields;
  std::optional<std::vector<types::FieldInfo>> QueryFields;

  // A member missing from this list would not reach the JSON at all, so a new member needs an
  // entry here too.
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("plugin_name", &InfoResponse::PluginName),
                           Field("datasource_types", &InfoResponse::DatasourceTypes),
                           Field("version", &InfoResponse::Version),
                           Field("type", &InfoResponse::Type),
                           Field("source_type", &InfoResponse::SourceType),
                           Field("cache_type", &InfoResponse::CacheType),
                           Field("status", &InfoResponse::Status),
                           Field("connect_fields", &InfoResponse::ConnectFields),
                           Field("additional_connect_fields",
                                 &InfoResponse::AdditionalConnectFields),
                           Field("query_view", &InfoResponse::QueryView),
                           Field("query_fields", &InfoResponse::QueryFields));
  }
};

}  // namespace tools::plugin_client
