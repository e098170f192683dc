/*
 * Holds the parts of validation that do not depend on a member's type: filling the table of
 * registered rules, taking rule strings apart and wording the failures. SplitRules cuts a binding
 * at its commas and SplitRule cuts one rule at its first '='. Both return views into the caller's
 * text, and Validator::Rules relies on that to locate what follows dive.
 */
#include "platform/json/validate.h"

#include <charconv>

namespace platform::json {

Error Validator::RegisterRule(std::string name, CustomRule rule) {
  if (name.empty() || name.find_first_of("=,") != std::string::npos) {
    return Errorf("validator: invalid rule name \"{}\"", name);
  }
  // Rules and Check handle these four names before looking in rules_, so a function registered
  // under one would not be called.
  if (name == "required" || name == "gt" || name == "omitempty" || name == "dive" ||
      rules_.contains(name)) {
    return Errorf("validator: rule \"{}\" is already defined", name);
  }
  if (!rule) return Errorf("validator: rule \"{}\" has no function", name);
  rules_.emplace(std::move(name), std::move(rule));
  return {};
}

namespace internal {

Result<double> ParseParam(std::string_view tag, std::string_view param) {
  double v = 0;
  const auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), v);
  // from_chars stops at the first character that does not fit: "5x" yields 5 with end at the x,
  // hence the comparison with the end.
  if (param.empty() || ec != std::errc() || end != param.data() + param.size()) {
    return Fail(Errorf("rule {} has a malformed parameter \"{}\"", tag, param));
  }
  return v;
}

std::string FieldErrorsText(const std::vector<FieldError>& errors) {
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += '\n';
    text += "Key: '" + e.Namespace + "' Error:Field validation for '" + e.Field +
            "' failed on the '" + e.Tag + "' tag";
  }
  return text;
}

std::vector<std::string_view> SplitRules(std::string_view rules) {
  std::vector<std::string_view> out;
  while (!rules.empty()) {
    const std::size_t comma = rules.find(',');
    out.push_back(rules.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rules.remove_prefix(comma + 1);
  }
  return out;
}

std::pair<std::string_view, std::string_view> SplitRule(std::string_view rule) {
  const std::size_t eq = rule.find('=');
  if (eq == std::string_view::npos) return {rule, {}};
  return {rule.substr(0, eq), rule.substr(eq + 1)};
}

}  // namespace internal
}  // namespace platform::json
