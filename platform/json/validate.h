#pragma once

// Validation of records by the rules declared with their JSON fields:
//
//   Field("id", &ArchiveIDUri::ArchiveID).Binding("required,gt=0")
//
// Rules, comma-separated, are checked in order and the first that fails is
// reported for the field:
// - required: the member is not its zero value (empty text, 0, false, an
//   absent optional, an empty list or map, a null Value);
// - gt=N: a text has more than N characters, a list or map more than N
//   elements, a number is greater than N;
// - omitempty: skip the remaining rules when the member is its zero value;
// - dive: the rules after it apply to each element of a list, the element
//   path written name[index];
// - any other name: a rule registered with RegisterRule.
// An absent optional value fails its first rule unless that is omitempty; a
// present one is checked by its value. An optional list is absent or present
// for required and omitempty, and has no elements for the other rules when
// absent. Members that are records are validated in
// turn; list elements only under dive.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/bind.h"
#include "platform/json/encode.h"
#include "platform/json/internal/utf8.h"

namespace platform::json {

// One field that failed a rule.
struct FieldError {
  std::string Namespace;  // record type, then field names by ".", elements as name[i]:
                          // "GetColumnsRequest.connect_fields[0].value"
  std::string Field;      // the field's own name: "value"
  std::string Tag;        // the rule that failed: "required", "gt"
  std::string Param;      // the rule's parameter ("0" for gt=0), empty when it has none
};

// Payload of the error returned when fields fail their rules, in the order
// the fields are declared (depth first). Its text lists each failure as
// "Key: '<Namespace>' Error:Field validation for '<Field>' failed on the '<Tag>' tag",
// one per line.
struct FieldErrors {
  std::vector<FieldError> errors;
};

// A registered rule: true when the member's text passes. It is given the
// text of a text member, the decimal form of a number and "true"/"false".
using CustomRule = std::function<bool(std::string_view text)>;

// Checks records against their declared rules. Register rules first; after
// that Validate is safe for concurrent use.
class Validator final {
 public:
  // Adds a rule under name. Fails when the name is empty, holds '=' or ',',
  // or is taken by a built-in or registered rule.
  [[nodiscard]] Error RegisterRule(std::string name, CustomRule rule);

  // Empty when every rule holds and for types that declare no fields. When
  // fields fail: an error with a FieldErrors payload. Any other failure (an
  // unknown rule, a malformed parameter, a rule that does not apply to the
  // member's type) is an error without that payload.
  template <class T>
  [[nodiscard]] Error Validate(const T& record) const;

 private:
  struct Walk;
  template <class T>
  void Record(const T& record, Walk& walk) const;
  template <class M>
  void Member(const M& member, std::string_view name, std::string_view rules, Walk& walk) const;
  template <class M>
  void Rules(const M& member, std::string_view name, std::string_view rules, Walk& walk,
             std::optional<bool> present = std::nullopt) const;
  template <class M>
  void Nested(const M& member, Walk& walk) const;
  template <class M>
  Result<bool> Check(const M& member, std::string_view tag, std::string_view param) const;

  std::map<std::string, CustomRule, std::less<>> rules_;
};

// ---------------------------------------------------------------------------
// Implementation.

namespace internal {

// An optional list or map: a list that can be absent.
template <class T>
struct IsOptionalList : std::false_type {};
template <class T>
struct IsOptionalList<std::optional<T>>
    : std::bool_constant<IsVector<T>::value || IsTextMap<T>::value> {};

template <class M>
bool HasValue(const M& m) {
  if constexpr (IsOptional<M>::value) {
    return m.has_value();
  } else if constexpr (std::is_same_v<M, Value>) {
    return !m.is_null();
  } else if constexpr (std::is_same_v<M, std::string>) {
    return !m.empty();
  } else if constexpr (IsVector<M>::value || IsTextMap<M>::value) {
    return !m.empty();
  } else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
    return m != M{};
  } else if constexpr (requires { m.is_null(); }) {
    return !m.is_null();
  } else {
    return true;
  }
}

// The number a parameter names; an error when it is not one.
Result<double> ParseParam(std::string_view tag, std::string_view param);
std::string FieldErrorsText(const std::vector<FieldError>& errors);

// The text a registered rule sees, or nullopt when it does not apply.
template <class M>
std::optional<std::string> RuleText(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    return m;
  } else if constexpr (std::is_same_v<M, bool>) {
    return m ? "true" : "false";
  } else if constexpr (std::is_enum_v<M>) {
    return std::to_string(static_cast<std::underlying_type_t<M>>(m));
  } else if constexpr (std::is_arithmetic_v<M>) {
    std::string out;
    if constexpr (std::is_floating_point_v<M>) {
      AppendDouble(&out, static_cast<double>(m));
    } else {
      out = std::to_string(m);
    }
    return out;
  } else {
    return std::nullopt;
  }
}

// Splits "a,b=1,c" into its rules.
std::vector<std::string_view> SplitRules(std::string_view rules);
// The name and parameter of "gt=0".
std::pair<std::string_view, std::string_view> SplitRule(std::string_view rule);

}  // namespace internal

struct Validator::Walk {
  std::string path;  // the namespace of the member being checked
  std::vector<FieldError> failed;
  Error fault;  // the first failure that is not a field's
};

template <class T>
Error Validator::Validate(const T& record) const {
  if constexpr (!DeclaredRecord<T>) {
    return {};
  } else {
    Walk walk;
    walk.path = RecordTypeName(typeid(T), false);
    Record(record, walk);
    if (walk.fault) return walk.fault;
    if (walk.failed.empty()) return {};
    std::string text = internal::FieldErrorsText(walk.failed);
    return Error::WithPayload(std::move(text), FieldErrors{std::move(walk.failed)});
  }
}

template <class T>
void Validator::Record(const T& record, Walk& walk) const {
  std::apply(
      [&](const auto&... field) {
        ((walk.fault ? void() : Member(record.*(field.member), field.name, field.binding, walk)),
         ...);
      },
      T::JsonFields());
}

template <class M>
void Validator::Member(const M& member, std::string_view name, std::string_view rules,
                       Walk& walk) const {
  const std::size_t size = walk.path.size();
  walk.path += '.';
  walk.path += name;
  if (rules.empty()) {
    Nested(member, walk);
  } else {
    Rules(member, name, rules, walk);
  }
  walk.path.resize(size);
}

// Checks the rules of one member whose path is walk.path, then what it holds.
// `present` is set for a list that can be absent: required and omitempty then
// look at its presence, the other rules at its elements (none when absent).
template <class M>
void Validator::Rules(const M& member, std::string_view name, std::string_view rules,
                      Walk& walk, std::optional<bool> present) const {
  const auto list = internal::SplitRules(rules);
  auto fail = [&](std::string_view rule) {
    auto [tag, param] = internal::SplitRule(rule);
    walk.failed.push_back(
        FieldError{walk.path, std::string(name), std::string(tag), std::string(param)});
  };
  if constexpr (internal::IsOptionalList<M>::value) {
    static const typename M::value_type kNone{};
    Rules(member ? *member : kNone, name, rules, walk, member.has_value());
    return;
  } else if constexpr (internal::IsOptional<M>::value) {
    if (!member) {
      if (!list.empty() && list.front() != "omitempty") fail(list.front());
      return;
    }
    Rules(*member, name, rules, walk);
    return;
  } else {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string_view rule = list[i];
      if (rule == "omitempty") {
        if (!present.value_or(internal::HasValue(member))) return;
        continue;
      }
      if (rule == "required" && present) {
        if (!*present) {
          fail(rule);
          return;
        }
        continue;
      }
      if (rule == "dive") {
        if constexpr (internal::IsVector<M>::value) {
          // The remaining rules, joined again, apply to every element.
          const std::string_view rest =
              i + 1 < list.size() ? rules.substr(static_cast<std::size_t>(
                                        list[i + 1].data() - rules.data()))
                                  : std::string_view();
          for (std::size_t k = 0; k < member.size() && !walk.fault; ++k) {
            const std::size_t size = walk.path.size();
            walk.path += '[' + std::to_string(k) + ']';
            const std::string element = std::string(name) + '[' + std::to_string(k) + ']';
            if (rest.empty()) {
              Nested(member[k], walk);
            } else {
              Rules(member[k], element, rest, walk);
            }
            walk.path.resize(size);
          }
        } else {
          walk.fault = Errorf("validator: dive on field {} that is not a list", walk.path);
        }
        return;
      }
      auto [tag, param] = internal::SplitRule(rule);
      auto ok = Check(member, tag, param);
      if (!ok) {
        walk.fault = Wrap(ok.error(), "validator: field " + walk.path);
        return;
      }
      if (!*ok) {
        fail(rule);
        return;
      }
    }
    Nested(member, walk);
  }
}

// Validates the fields of a record member (also inside an optional).
template <class M>
void Validator::Nested(const M& member, Walk& walk) const {
  if constexpr (internal::IsOptional<M>::value) {
    if (member) Nested(*member, walk);
  } else if constexpr (DeclaredRecord<M>) {
    Record(member, walk);
  }
}

template <class M>
Result<bool> Validator::Check(const M& member, std::string_view tag,
                              std::string_view param) const {
  if (tag == "required") return internal::HasValue(member);
  if (tag == "gt") {
    auto limit = internal::ParseParam(tag, param);
    if (!limit) return Fail(limit.error());
    if constexpr (std::is_same_v<M, std::string>) {
      return static_cast<double>(internal::RuneCount(member)) > *limit;
    } else if constexpr (internal::IsVector<M>::value || internal::IsTextMap<M>::value) {
      return static_cast<double>(member.size()) > *limit;
    } else if constexpr (std::is_enum_v<M>) {
      return static_cast<double>(static_cast<std::underlying_type_t<M>>(member)) > *limit;
    } else if constexpr (std::is_arithmetic_v<M> && !std::is_same_v<M, bool>) {
      return static_cast<double>(member) > *limit;
    } else {
      return Fail(Error::New("rule gt does not apply to this type"));
    }
  }
  auto rule = rules_.find(tag);
  if (rule == rules_.end()) return Fail(Errorf("undefined rule \"{}\"", tag));
  auto text = internal::RuleText(member);
  if (!text) return Fail(Errorf("rule \"{}\" does not apply to this type", tag));
  return rule->second(*text);
}

}  // namespace platform::json
