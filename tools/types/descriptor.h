#pragma once

// The plugin protocol's self-description vocabulary: the records a plugin
// uses to tell the platform what it is and which fields its user fills in.
// Plain values; encoded by platform/json from their JsonFields declarations.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/encode.h"

namespace tools::types {

// A text in one language.
struct LabelLanguage {
  std::string Region;
  std::string Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("region", &LabelLanguage::Region),
                           platform::json::Field("value", &LabelLanguage::Value));
  }
};

// A plugin role.
using PluginType = std::string;
inline const PluginType PluginTypeSource = "source";
inline const PluginType PluginTypeDataset = "dataset";
inline const PluginType PluginTypeDataReader = "reader";

// How the platform presents the choice of a dataset.
enum class PluginQueryView : std::int64_t {
  PluginQueryViewFields = 0,
  PluginQueryViewFile = 1,
  PluginQueryViewList = 2,
  PluginQueryViewMultiList = 3,
  PluginQueryViewPaginatedList = 4,
  PluginQueryViewTable = 5,
};

using PluginStatus = bool;

// An accepted file type of a file field.
using PluginFileType = std::string;
inline const PluginFileType PluginFileTypeJson = ".json";

// The driver type of a data source.
using SourceType = std::string;
inline const SourceType SourceTypeXLS = "xls";
inline const SourceType SourceTypeXML = "xml";
inline const SourceType SourceTypeCSV = "csv";
inline const SourceType SourceTypeJSON = "json";
inline const SourceType SourceTypeMongo = "mongo";
inline const SourceType SourceTypeClickHouse = "clickhouse";
inline const SourceType SourceTypePostgres = "postgres";
inline const SourceType SourceTypeMySql = "mysql";
inline const SourceType SourceTypeSqlServer = "sqlserver";
inline const SourceType SourceTypeBigQuery = "bigquery";
inline const SourceType SourceTypeVertica = "vertica";
inline const SourceType SourceTypeMSSql = "mssql";
inline const SourceType SourceTypeOracle = "oracle";
inline const SourceType SourceTypeQuarm = "quarm";
inline const SourceType SourceTypeYDB = "ydb";

// A kind of data source a plugin offers.
struct DatasourceType {
  std::string Name;
  std::string LogoLink;
  std::string Title;
  std::optional<std::vector<LabelLanguage>> Translation;
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("name", &DatasourceType::Name),
                           Field("logo_link", &DatasourceType::LogoLink),
                           Field("title", &DatasourceType::Title),
                           Field("translation", &DatasourceType::Translation));
  }
};

// A rule the platform applies to a field's input.
struct FieldValidation {
  std::string Type;
  std::string Value;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("type", &FieldValidation::Type),
                           platform::json::Field("value", &FieldValidation::Value));
  }
};

// Custom formatting of a variable: Output is a JavaScript function source.
struct StringFormatParameter {
  std::string Name;
  std::string Output;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("name", &StringFormatParameter::Name),
                           platform::json::Field("output", &StringFormatParameter::Output));
  }
};

// One field of a form the platform shows.
struct FieldInfo {
  std::optional<std::vector<LabelLanguage>> Labels;
  std::optional<std::vector<LabelLanguage>> Placeholder;
  std::optional<std::vector<LabelLanguage>> Help;
  std::optional<std::vector<StringFormatParameter>> StringFormatParameters;
  std::string Type;
  std::string Name;
  std::string Value;
  std::optional<std::vector<std::string>> MultiValue;
  std::optional<std::vector<PluginFileType>> FileType;
  std::optional<std::vector<FieldValidation>> Validation;
  bool KeepSecure = false;
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("labels", &FieldInfo::Labels),
                           Field("placeholder", &FieldInfo::Placeholder),
                           Field("help", &FieldInfo::Help),
                           Field("string_format_parameters", &FieldInfo::StringFormatParameters),
                           Field("type", &FieldInfo::Type), Field("name", &FieldInfo::Name),
                           Field("value", &FieldInfo::Value),
                           Field("multi_value", &FieldInfo::MultiValue),
                           Field("file_type", &FieldInfo::FileType),
                           Field("validation", &FieldInfo::Validation),
                           Field("keep_secure", &FieldInfo::KeepSecure));
  }
};

// Extra connection fields of one data-source kind.
struct AdditionalFieldInfo {
  std::string DatasourceTypeName;
  std::optional<std::vector<FieldInfo>> ConnectFields;
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("datasource_type_name", &AdditionalFieldInfo::DatasourceTypeName),
                           Field("connect_fields", &AdditionalFieldInfo::ConnectFields));
  }
};

}  // namespace tools::types
