/*
 * Maps a detected type name to a base column type: both numeric types become number, time becomes
 * date, and any other name becomes string.
 */
#include "connector/internal/r7/plugin-service/service.h"
#include "tools/remote/plugin-client/detect_type.h"

namespace plugin_service {

tools::types::ColumnType DetectBaseType(std::string_view type) {
  namespace pc = tools::plugin_client;
  using tools::types::ColumnType;
  if (type == pc::kTypeInt64 || type == pc::kTypeFloat64) return ColumnType::ColumnTypeNumber;
  if (type == pc::kTypeTime) return ColumnType::ColumnTypeDate;
  return ColumnType::ColumnTypeString;
}

tools::types::ColumnType Interface::DetectBaseType(std::string_view type) const {
  // The namespace qualifier matters: unqualified, the name would find this method and recurse.
  return plugin_service::DetectBaseType(type);
}

}  // namespace plugin_service
