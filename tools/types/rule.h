/*
 * Describes an aggregate query as plain data that can be turned into JSON; nothing here builds or
 * runs the query. A Rule is the root and holds lists of columns, sorts and filters, and a filter
 * can hold further filters, which makes a tree. Each struct pairs its members with their JSON
 * names in JsonFields, so the C++ name and the JSON name can differ.
 */
#pragma once

// The rules of an aggregate query, used by database plugins.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/encode.h"
#include "platform/json/value.h"

namespace tools::types {

struct RuleColumn {
  std::string Name;
  std::string As;   // alias
  std::string Fun;  // aggregate function

  // A new member also needs an entry here, since this tuple is what declares the JSON form.
  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("name", &RuleColumn::Name), Field("as", &RuleColumn::As),
                           Field("fun", &RuleColumn::Fun));
  }
};

struct RuleSort {
  std::string Name;
  // Starts at 0, so a sort with no direction set still holds a defined number.
  std::int64_t Direction = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("name", &RuleSort::Name),
                           Field("direction", &RuleSort::Direction));
  }
};

struct RuleFilter {
  std::string Name;
  std::string Action;            // the comparison
  platform::json::Value Value;   // any JSON value; numbers as 64-bit floats
  std::string Logical;           // how it combines with its neighbours
  std::string GroupUid;          // gathers filters split over the rules of a joined dataset
  // The vector stores its elements outside the struct, which is what lets a filter contain its own
  // type.
  std::optional<std::vector<RuleFilter>> Child;  // nested filters

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("name", &RuleFilter::Name), Field("action", &RuleFilter::Action),
                           Field("value", &RuleFilter::Value),
                           Field("logical", &RuleFilter::Logical),
                           Field("group_uid", &RuleFilter::GroupUid),
                           Field("child", &RuleFilter::Child));
  }
};

// Every member is optional, so a part that was left out stays distinct from an empty list, an
// empty text or a zero.
struct Rule {
  std::optional<std::vector<std::string>> TableName;
  std::optional<std::string> ForeignKey;
  std::optional<std::vector<std::string>> JoinTable;
  std::optional<std::string> JoinColumn;
  std::optional<std::string> JoinType;
  std::optional<std::vector<std::string>> Group;
  std::optional<std::vector<RuleColumn>> Column;
  std::optional<std::vector<RuleSort>> Sort;
  std::optional<std::vector<RuleFilter>> Filter;
  std::optional<std::vector<std::string>> Select;
  // An absent limit and a limit of 0 are different values.
  std::optional<std::int64_t> Limit;
  std::optional<std::int64_t> Offset;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("table_name", &Rule::TableName),
                           Field("foreign_key", &Rule::ForeignKey),
                           Field("join_table", &Rule::JoinTable),
                           Field("join_column", &Rule::JoinColumn),
                           Field("join_type", &Rule::JoinType), Field("group", &Rule::Group),
                           Field("column", &Rule::Column), Field("sort", &Rule::Sort),
                           Field("filter", &Rule::Filter), Field("select", &Rule::Select),
                           Field("limit", &Rule::Limit), Field("offset", &Rule::Offset));
  }
};

}  // namespace tools::types
