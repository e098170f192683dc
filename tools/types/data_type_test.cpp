/*
 * Checks how row lists and their time values are turned into JSON and how lists are read back.
 * Most list tests build rows by hand, marshal them and compare the exact text. The tests of
 * non-finite floats also look at the rows or at the surrounding output afterwards, because writing
 * may change the list it is given.
 */
#include "tools/types/data_type.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "platform/json/bind.h"
#include "platform/json/encode.h"

namespace tools::types {
namespace {

namespace json = platform::json;
using namespace std::chrono;

// Takes a mutable list because writing may put nulls into its rows. A failure is recorded without
// ending the test, and the empty text returned then fails the caller's comparison as well.
std::string MustMarshal(DataType& d) {
  auto text = json::Marshal(d);
  EXPECT_TRUE(text) << text.error().Text();
  return text.value_or("");
}

TEST(DataType, AbsentIsNullAndEmptyIsBrackets) {
  DataType absent;
  EXPECT_EQ(MustMarshal(absent), "null");
  DataType empty = DataType::Empty();
  EXPECT_EQ(MustMarshal(empty), "[]");
}

// The keys are set out of order, so the expected text shows the sorting: "10" comes before "2"
// because bytes are compared, not numbers, capitals precede small letters, and the two-byte
// Cyrillic key follows all the ASCII ones.
TEST(DataType, WritesKeysInByteOrderWithEveryKindOfValue) {
  DataType d;
  Row& row = d.Add();
  row.Set("2", std::string("a<b"));
  row.Set("10", std::int64_t{-7});
  row.Set("1", 0.5);
  row.Set("b", true);
  row.Set("a", nullptr);
  row.Set("Z", 1e21);
  row.Set("z", 1e-7);
  row.Set("f", 1.5f);
  row.Set("\xD0\xBA", std::make_shared<const json::Value>(*json::Parse(R"([1,{"k":"v"}])")));
  row.Set("1", 0.25);  // replaces the earlier value
  d.Add(Row{{"t", Time::FromSys(sys_days{2024y / 1 / 15})}});
  EXPECT_EQ(MustMarshal(d),
            R"([{"1":0.25,"10":-7,"2":"a\u003cb","Z":1e+21,"a":null,"b":true,"f":1.5,)"
            R"("z":1e-7,"к":[1,{"k":"v"}]},{"t":"2024-01-15T00:00:00Z"}])");
}

TEST(DataType, NonFiniteFloatsBecomeNullInTheCallersRows) {
  DataType d;
  d.Add(Row{{"b", std::int64_t{1}}, {"a", std::nan("")}});
  d.Add(Row{{"x", HUGE_VAL}, {"y", -HUGE_VAL}, {"z", 2.5}});
  EXPECT_EQ(MustMarshal(d), R"([{"a":null,"b":1},{"x":null,"y":null,"z":2.5}])");
  // The marshalled text alone would not show that the nulls were stored in the rows, so the rows
  // are compared too.
  EXPECT_EQ(d.rows()[0], (Row{{"b", std::int64_t{1}}, {"a", nullptr}}));
  EXPECT_EQ(d.rows()[1], (Row{{"x", nullptr}, {"y", nullptr}, {"z", 2.5}}));
}

TEST(DataType, NonFiniteFloatsThatAreNotRowEntriesFail) {
  // A 32-bit float is left alone, and so is a float nested in a list.
  DataType f32;
  // The first pass fails, the 64-bit "b" becomes null, and the second pass still fails on the
  // 32-bit "a". So the call fails and yet leaves "b" changed.
  f32.Add(Row{{"a", std::numeric_limits<float>::quiet_NaN()}, {"b", std::nan("")}});
  auto text = json::Marshal(f32);
  ASSERT_FALSE(text);
  EXPECT_TRUE(json::IsUnsupportedValue(text.error()));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(*f32.rows()[0].Find("b")));
  EXPECT_TRUE(std::holds_alternative<float>(*f32.rows()[0].Find("a")));

  DataType nested;
  // The NaN sits inside a nested value, so no row entry changes and the first failure stands
  // without a second pass.
  nested.Add(Row{{"a", std::make_shared<const json::Value>(json::Array{json::Value(std::nan(""))})}});
  EXPECT_FALSE(json::Marshal(nested));
}

TEST(DataType, RewritesOnlyItsOwnPartOfTheOutput) {
  // The fields around the list show the limits of the rewind: "before" must survive it, and
  // "after" must still be written once the list has been redone.
  struct Holder {
    std::string before = "x";
    DataType rows;
    std::int64_t after = 3;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("before", &Holder::before),
                             json::Field("rows", &Holder::rows),
                             json::Field("after", &Holder::after));
    }
  };
  Holder h;
  h.rows.Add(Row{{"n", std::nan("")}});
  h.rows.Add(Row{{"n", 1.0}});
  auto text = json::Marshal(h);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, R"({"before":"x","rows":[{"n":null},{"n":1}],"after":3})");
}

TEST(Time, WritesRfc3339WithTrimmedFraction) {
  struct Case {
    Time time;
    const char* want;
  };
  const auto day = sys_days{2024y / 1 / 15};
  // The offset cases move the date as well: 22:00 UTC at +03:00 is 01:00 the next day, and 02:00
  // UTC at -05:30 is 20:30 the day before. The time half a second before the epoch must give a
  // positive fraction, 23:59:59.5, not a negative one.
  const Case cases[] = {
      {Time::FromSys(day), "2024-01-15T00:00:00Z"},
      {Time::FromSys(day + 10h + 20min + 30s + 500ms), "2024-01-15T10:20:30.5Z"},
      {Time::FromSys(day + 1s + 123456789ns), "2024-01-15T00:00:01.123456789Z"},
      {Time::FromSys(day + 120us), "2024-01-15T00:00:00.00012Z"},
      {Time::FromSys(day + 22h, 3 * 3600), "2024-01-16T01:00:00+03:00"},
      {Time::FromSys(day + 2h, -(5 * 3600 + 30 * 60)), "2024-01-14T20:30:00-05:30"},
      {Time::FromSys(sys_time<milliseconds>(-500ms)), "1969-12-31T23:59:59.5Z"},
      {Time::FromSys(sys_days{1y / 1 / 1}), "0001-01-01T00:00:00Z"},
      {Time::FromSys(sys_days{9999y / 12 / 31} + 86399s), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendTime(&out, c.time));
    EXPECT_EQ(out, c.want);
  }
}

TEST(Time, YearOutsideFourDigitsFailsTheEncoding) {
  // These years are the nearest ones outside the accepted range, one past each end.
  for (auto t : {Time::FromSys(sys_days{10000y / 1 / 1}), Time::FromSys(sys_days{-1y / 12 / 31})}) {
    DataType d;
    d.Add(Row{{"t", t}});
    auto text = json::Marshal(d);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Text(), "Time.MarshalJSON: year outside of range [0,9999]");
  }
}

TEST(DataType, BindsRowsWithNumbersAsFloats) {
  DataType d;
  // Bind returns an empty error on success, hence ASSERT_FALSE.
  ASSERT_FALSE(json::Bind(*json::Parse(R"([{"b":1,"a":"x","c":[1],"d":null,"e":false},{}])"), &d));
  ASSERT_EQ(d.size(), 2u);
  const Row& row = d.rows()[0];
  EXPECT_EQ(std::get<double>(*row.Find("b")), 1.0);
  EXPECT_EQ(std::get<std::string>(*row.Find("a")), "x");
  EXPECT_TRUE(std::holds_alternative<Nested>(*row.Find("c")));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(*row.Find("d")));
  EXPECT_EQ(MustMarshal(d), R"([{"a":"x","b":1,"c":[1],"d":null,"e":false},{}])");

  // Starts from a present list, so that is_null() afterwards can only come from binding the null.
  DataType null_list = DataType::Empty();
  ASSERT_FALSE(json::Bind(json::Value(), &null_list));
  EXPECT_TRUE(null_list.is_null());

  EXPECT_EQ(json::Bind(*json::Parse("[1]"), &d).Text(),
            "json: cannot unmarshal number into Go value of type map[string]interface {}");
}

}  // namespace
}  // namespace tools::types
