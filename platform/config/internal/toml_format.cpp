/*
 * Parses TOML text with toml++ and rebuilds the result as the platform's own Value tree. ParseTOML
 * hands the parsed table to Convert, which recurses through tables and arrays and turns each
 * scalar into a Value; dates and times go through TomlText. A syntax error comes back as a failed
 * Result, not as an exception.
 */
#include <toml++/toml.h>

#include <sstream>

#include "platform/config/internal/parsers.h"

namespace platform::config::internal {
namespace {

// Dates and times become their TOML text.
template <class T>
Value TomlText(const toml::value<T>& v) {
  std::ostringstream text;
  text << v;
  return Value(text.str());
}

Value Convert(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      Value tree{Object{}};
      for (const auto& [key, child] : *node.as_table()) {
        // toml::table iterates in sorted key order, so members follow that order and not the
        // document's.
        tree.as_object().emplace_back(std::string(key.str()), Convert(child));
      }
      return tree;
    }
    case toml::node_type::array: {
      Array items;
      for (const auto& child : *node.as_array()) items.push_back(Convert(child));
      return Value(std::move(items));
    }
    case toml::node_type::string:
      return Value(node.as_string()->get());
    case toml::node_type::integer:
      return Value(node.as_integer()->get());
    case toml::node_type::floating_point:
      return Value(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return Value(node.as_boolean()->get());
    case toml::node_type::date:
      return TomlText(*node.as_date());
    case toml::node_type::time:
      return TomlText(*node.as_time());
    case toml::node_type::date_time:
      return TomlText(*node.as_date_time());
    default:
      return Value();
  }
}

}  // namespace

Result<Value> ParseTOML(std::string_view content) {
  try {
    toml::table table = toml::parse(content);
    return Convert(table);
  } catch (const toml::parse_error& e) {
    // toml++ counts lines and columns from 1, so the position is printed unchanged.
    return Fail(Errorf("toml: line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                       e.description()));
  }
}

}  // namespace platform::config::internal
