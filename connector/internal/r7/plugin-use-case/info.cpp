/*
 * Builds the descriptor with which the r7 connector presents itself: its names, its version and
 * the fields a user fills in to connect. Info assembles a new response on each call from fixed
 * values, except for the version, which it reads from tools::Version at that moment. ConnectField
 * supplies what the connect fields share: labels in two languages and the "required" rule.
 */
#include <string>

#include "connector/config/constants_r7.h"
#include "connector/internal/r7/plugin-use-case/use_case.h"
#include "tools/version.h"

namespace r7::plugin_use_case {
namespace {

using tools::types::FieldInfo;
using tools::types::FieldValidation;
using tools::types::LabelLanguage;

FieldInfo ConnectField(std::string name, std::string type, std::string ru, std::string en,
                       bool keep_secure) {
  FieldInfo f;
  f.Labels = std::vector<LabelLanguage>{{"ru", std::move(ru)}, {"en", std::move(en)}};
  f.Type = std::move(type);
  f.Name = std::move(name);
  f.Validation = std::vector<FieldValidation>{{"required", ""}};
  f.KeepSecure = keep_secure;
  return f;
}

}  // namespace

tools::plugin_client::InfoResponse UseCase::Info(const platform::Context&) const {
  tools::plugin_client::InfoResponse info;
  info.QueryView = tools::types::PluginQueryView::PluginQueryViewMultiList;
  info.PluginName = std::string(config::ServiceName);
  info.Version = tools::Version();
  tools::types::DatasourceType source;
  source.Name = "r7";
  source.LogoLink = "/static/connectors/r7.svg";
  source.Translation = std::vector<LabelLanguage>{{"ru", "Р7-офис"}, {"en", "R7-office"}};
  info.DatasourceTypes = std::vector<tools::types::DatasourceType>{std::move(source)};
  info.Type = std::vector<tools::types::PluginType>{tools::types::PluginTypeSource};
  // The names are the keys under which the entered values come back in ConnectFields, and the
  // order here is the order in the encoded descriptor.
  info.ConnectFields = std::vector<FieldInfo>{
      ConnectField("address", "string", "Адрес сервера", "Server address", false),
      ConnectField("login", "string", "Логин", "Login", false),
      ConnectField("password", "password", "Пароль", "Password", true),
  };
  return info;
}

}  // namespace r7::plugin_use_case
