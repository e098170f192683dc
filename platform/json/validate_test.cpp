/*
 * Checks how a Validator applies the rules that records declare through JsonFields. Most tests
 * build a record, validate it, and read the resulting Error: false means the record passed, and a
 * FieldErrors payload lists the rules that failed. FailedFields unpacks that payload and FailsOn
 * matches one entry of it. The last test adds rules by name and separates bad input from a bad
 * declaration.
 */
#include "platform/json/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace platform::json {
namespace {

struct Entry {
  std::string name;
  std::string value;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &Entry::name).Binding("required"),
                           Field("value", &Entry::value));
  }
};

struct Form {
  std::string id;
  std::string page;
  std::int64_t limit = 0;
  std::optional<std::vector<Entry>> entries;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  Entry owner;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &Form::id).Binding("required,gt=0"),
                           Field("page_name", &Form::page).Binding("required,gt=0"),
                           Field("limit", &Form::limit).Binding("omitempty,gt=10"),
                           Field("entries", &Form::entries).Binding("dive"),
                           Field("tags", &Form::tags).Binding("dive,gt=1"),
                           Field("note", &Form::note).Binding("omitempty,gt=2"),
                           Field("owner", &Form::owner));
  }
};

// The smallest form that passes: omitempty lets the zero limit and the absent note through, and
// dive finds no elements in entries or tags.
Form ValidForm() {
  Form f;
  f.id = "й";  // one character, two bytes
  f.page = "p";
  f.owner.name = "o";
  return f;
}

// An error without a FieldErrors payload fails the running test here and still yields an empty
// list, so a null payload is not dereferenced.
std::vector<FieldError> FailedFields(const Validator& v, const Form& f) {
  Error err = v.Validate(f);
  if (!err) return {};
  const auto* fields = As<FieldErrors>(err);
  EXPECT_NE(fields, nullptr) << err.Text();
  return fields ? fields->errors : std::vector<FieldError>{};
}

MATCHER_P3(FailsOn, path, tag, param, "") {
  return arg.Namespace == path && arg.Tag == tag && arg.Param == param;
}

TEST(Validator, PassesAValidRecord) {
  Validator v;
  EXPECT_FALSE(v.Validate(ValidForm()));
  EXPECT_FALSE(v.Validate(42));  // nothing declared, nothing to check
}

TEST(Validator, ReportsEachFailedFieldWithPathAndRule) {
  Validator v;
  Form f = ValidForm();
  f.id = "";
  f.limit = 5;
  // The first entry passes because value has no rule; the second has an empty name, hence index 1
  // in the path.
  f.entries = std::vector<Entry>{{"a", ""}, {"", "b"}};
  // With gt=1, "ab" has two characters and passes, while "c" has one and fails.
  f.tags = {"ab", "c"};
  f.note = "no";
  f.owner.name = "";
  EXPECT_THAT(FailedFields(v, f),
              ::testing::ElementsAre(FailsOn("Form.id", "required", ""),
                                     FailsOn("Form.limit", "gt", "10"),
                                     FailsOn("Form.entries[1].name", "required", ""),
                                     FailsOn("Form.tags[1]", "gt", "1"),
                                     FailsOn("Form.note", "gt", "2"),
                                     FailsOn("Form.owner.name", "required", "")));
  // Only the text before the first newline is compared, which is the message for the first failed
  // field.
  Error err = v.Validate(f);
  EXPECT_EQ(err.Text().substr(0, err.Text().find('\n')),
            "Key: 'Form.id' Error:Field validation for 'id' failed on the 'required' tag");
}

TEST(Validator, GtCountsCharactersNotBytes) {
  struct Name {
    std::string text;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("text", &Name::text).Binding("gt=1"));
    }
  };
  Validator v;
  // One character of two bytes: a byte count would give 2 > 1 and pass.
  EXPECT_TRUE(v.Validate(Name{"й"}));
  EXPECT_FALSE(v.Validate(Name{"йй"}));
}

TEST(Validator, RegisteredRulesAndFaults) {
  struct Login {
    std::string user;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("user", &Login::user).Binding("required,username-custom"));
    }
  };
  Validator v;
  const std::regex pattern("^[a-zA-Z0-9._]+$");
  ASSERT_FALSE(v.RegisterRule("username-custom", [pattern](std::string_view text) {
    return std::regex_match(text.begin(), text.end(), pattern);
  }));
  // Registering returns an Error, so true means refusal: a name already taken, here by the line
  // above or by the existing gt, cannot be replaced.
  EXPECT_TRUE(v.RegisterRule("username-custom", [](std::string_view) { return true; }));
  EXPECT_TRUE(v.RegisterRule("gt", [](std::string_view) { return true; }));

  EXPECT_FALSE(v.Validate(Login{"ivan.petrov_1"}));
  // The space is outside the pattern, but the text is not empty, so required passes and the custom
  // rule is the first failure.
  Error bad = v.Validate(Login{"ivan petrov"});
  ASSERT_NE(As<FieldErrors>(bad), nullptr);
  EXPECT_EQ(As<FieldErrors>(bad)->errors[0].Tag, "username-custom");

  // An unknown rule is a fault of the declaration, not of the input.
  Validator plain;
  // The rule was registered on v alone, so plain does not know it.
  Error fault = plain.Validate(Login{"x"});
  ASSERT_TRUE(fault);
  EXPECT_EQ(As<FieldErrors>(fault), nullptr);
}

}  // namespace
}  // namespace platform::json
