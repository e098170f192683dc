#pragma once

// The discovery service's wire records. All travel as JSON with their members
// in the declared order, except RequestList, which travels as URL query
// parameters (see DiscoveryList).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/encode.h"
#include "tools/types/descriptor.h"

namespace tools::remote::discovery_client {

// A text in one language: the platform's label record, shared with the
// connector descriptor.
using LabelLanguage = tools::types::LabelLanguage;

// One access right a module declares.
struct RoleModelRight {
  std::vector<LabelLanguage> Name;
  std::int64_t Code = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("name", &RoleModelRight::Name),
                           platform::json::Field("code", &RoleModelRight::Code));
  }
};

// A group of access rights.
struct RoleModelGroup {
  std::vector<LabelLanguage> Name;
  std::vector<RoleModelRight> Rights;
  std::int64_t FullAccessRightCode = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        platform::json::Field("name", &RoleModelGroup::Name),
        platform::json::Field("rights", &RoleModelGroup::Rights),
        platform::json::Field("full_access_right_code", &RoleModelGroup::FullAccessRightCode));
  }
};

// The access rights a module declares, with the codes each kind of user gets.
struct RoleModel {
  std::vector<LabelLanguage> Name;
  std::vector<RoleModelGroup> Groups;
  std::vector<std::int64_t> DefaultAdministratorCodes;
  std::vector<std::int64_t> DefaultAnalyticCodes;
  std::vector<std::int64_t> DefaultUserCodes;
  bool ModuleAccess = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        platform::json::Field("name", &RoleModel::Name),
        platform::json::Field("groups", &RoleModel::Groups),
        platform::json::Field("default_administrator_codes", &RoleModel::DefaultAdministratorCodes),
        platform::json::Field("default_analytic_codes", &RoleModel::DefaultAnalyticCodes),
        platform::json::Field("default_user_codes", &RoleModel::DefaultUserCodes),
        platform::json::Field("module_access", &RoleModel::ModuleAccess));
  }
};

// The registration body. The role_model member is left out when there is no
// role model (WriteJson); binding takes it when present.
struct Request {
  std::string FrontURL;
  std::string BackURL;
  std::string Version;
  std::string Name;
  std::string DisplayName;
  std::string Type;
  std::optional<discovery_client::RoleModel> RoleModel;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("front_url", &Request::FrontURL),
                           platform::json::Field("back_url", &Request::BackURL),
                           platform::json::Field("version", &Request::Version),
                           platform::json::Field("name", &Request::Name),
                           platform::json::Field("display_name", &Request::DisplayName),
                           platform::json::Field("type", &Request::Type),
                           platform::json::Field("role_model", &Request::RoleModel));
  }

  void WriteJson(platform::json::Writer& w) const {
    w.BeginObject();
    w.StringMember("front_url", FrontURL);
    w.StringMember("back_url", BackURL);
    w.StringMember("version", Version);
    w.StringMember("name", Name);
    w.StringMember("display_name", DisplayName);
    w.StringMember("type", Type);
    if (RoleModel) {
      w.Key("role_model");
      platform::json::Write(w, *RoleModel);
    }
    w.EndObject();
  }
};

// The registration answer.
struct Response {
  std::uint64_t UUID = 0;  // the registration identifier

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("uuid", &Response::UUID));
  }
};

// One registered module.
struct ResponseDiscovery {
  std::uint64_t ID = 0;
  std::string FrontURL;
  std::string BackURL;
  std::string Version;
  std::string Name;
  std::string DisplayName;
  std::string Type;
  bool Status = false;
  discovery_client::RoleModel RoleModel;
  std::string CreateDate;  // RFC 3339
  std::string UpdateDate;  // RFC 3339

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("id", &ResponseDiscovery::ID),
                           platform::json::Field("front_url", &ResponseDiscovery::FrontURL),
                           platform::json::Field("back_url", &ResponseDiscovery::BackURL),
                           platform::json::Field("version", &ResponseDiscovery::Version),
                           platform::json::Field("name", &ResponseDiscovery::Name),
                           platform::json::Field("display_name", &ResponseDiscovery::DisplayName),
                           platform::json::Field("type", &ResponseDiscovery::Type),
                           platform::json::Field("status", &ResponseDiscovery::Status),
                           platform::json::Field("role_model", &ResponseDiscovery::RoleModel),
                           platform::json::Field("create_date", &ResponseDiscovery::CreateDate),
                           platform::json::Field("update_date", &ResponseDiscovery::UpdateDate));
  }
};

// A page of registered modules.
struct ResponseDiscoveryList {
  std::vector<ResponseDiscovery> Rows;
  std::int64_t Total = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::Field("rows", &ResponseDiscoveryList::Rows),
                           platform::json::Field("total", &ResponseDiscoveryList::Total));
  }
};

// The kind of a module, e.g. "plugin_api".
using ModuleType = std::string;

// The filter of a list query; each parameter is sent only when set.
struct RequestList {
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::string OrderBy;
  std::string OrderDirection;
  std::vector<ModuleType> Type;
  std::optional<bool> HasFrontUrl;
};

}  // namespace tools::remote::discovery_client
