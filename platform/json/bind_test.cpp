/*
 * Checks how BindBody turns a JSON text into the members of a C++ record, and the exact error text
 * when it cannot. Tests bind a body into Probe, directly or through MustBind, then compare
 * members. Binding writes over whatever the target already holds, so a test that reuses one Probe
 * carries state from call to call. Two tests measure cost instead: one counts allocations around
 * BindBody, the other reads the growth of resident memory around Decode, and both skip where the
 * measurement is unavailable.
 */
#include "platform/json/bind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/encode.h"
#include "platform/testing/alloc_counter.h"
#include "platform/testing/sanitizer.h"

namespace platform::json {
namespace {

// The underlying type is part of the contract: errors name int8, and 300 is refused because it
// does not fit.
enum class Order : std::int8_t { kAsc = 1, kDesc = 2 };

// Expected error texts contain this type's name, and the memory bound of the Decode test relies on
// its size, so a rename or a new member affects both.
struct Item {
  std::string value;
  static constexpr auto JsonFields() { return std::make_tuple(Field("value", &Item::value)); }
};

// Has one member for each kind of target the tests need. Its name appears in the expected error
// texts.
struct Probe {
  std::string text;
  std::int64_t count = 0;
  std::int8_t small = 0;
  // Order{} is 0, which is neither kAsc nor kDesc, so finding either one proves that the body set
  // it.
  Order order = Order{};
  bool flag = false;
  double ratio = 0;
  std::optional<std::vector<Item>> items;
  std::optional<std::int64_t> limit;
  Value any;
  AnyObject extra;
  static constexpr auto JsonFields() {
    // The JSON name may differ from the member's: order is bound as sort_order, and errors carry
    // the JSON name.
    return std::make_tuple(Field("text", &Probe::text), Field("count", &Probe::count),
                           Field("small", &Probe::small), Field("sort_order", &Probe::order),
                           Field("flag", &Probe::flag), Field("ratio", &Probe::ratio),
                           Field("items", &Probe::items), Field("limit", &Probe::limit),
                           Field("any", &Probe::any), Field("extra", &Probe::extra));
  }
};

// Uses EXPECT because gtest's ASSERT macros return without a value, which does not compile in a
// function returning Probe. After a failed bind the caller therefore still goes on with whatever
// was filled.
Probe MustBind(std::string_view body) {
  Probe p;
  Error err = BindBody(body, &p);
  EXPECT_FALSE(err) << err.Text();
  return p;
}

TEST(Bind, FillsMembersOfEveryKind) {
  // The count is -(2^53 + 1), which a double cannot hold, so it survives only if integers are
  // never passed through one. -128 is the lowest int8, and ratio gets a number written without a
  // fraction.
  Probe p = MustBind(R"({"text":"a<b","count":-9007199254740993,"small":-128,"sort_order":2,
      "flag":true,"ratio":1,"items":[{"value":"x"},{}],"limit":7,"unknown":{"deep":[1]}})");
  EXPECT_EQ(p.text, "a<b");
  EXPECT_EQ(p.count, -9007199254740993);
  EXPECT_EQ(p.small, -128);
  EXPECT_EQ(p.order, Order::kDesc);
  EXPECT_TRUE(p.flag);
  EXPECT_EQ(p.ratio, 1.0);
  // ASSERT stops the test here, since dereferencing an empty optional or indexing a short list
  // below would be undefined.
  ASSERT_TRUE(p.items);
  ASSERT_EQ(p.items->size(), 2u);
  EXPECT_EQ((*p.items)[0].value, "x");
  EXPECT_EQ((*p.items)[1].value, "");
  EXPECT_EQ(p.limit, 7);
}

TEST(Bind, NamesMatchExactlyFirstThenWithoutCase) {
  // The two names differ only in case. "name" fits both but must go to lower, its exact match,
  // although upper is declared first; "NAME" equals neither and lands in upper.
  struct TwoNames {
    std::string upper, lower;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("Name", &TwoNames::upper), Field("name", &TwoNames::lower));
    }
  };
  TwoNames t;
  ASSERT_FALSE(BindBody(R"({"name":"exact","NAME":"folded"})", &t));
  EXPECT_EQ(t.lower, "exact");
  EXPECT_EQ(t.upper, "folded");

  Probe p = MustBind(R"({"TEXT":"t","Sort_Order":1})");
  EXPECT_EQ(p.text, "t");
  EXPECT_EQ(p.order, Order::kAsc);
}

TEST(Bind, NullEmptiesOptionalsAndLeavesOthers) {
  // Members are filled beforehand, so that a value left alone can be told from a default one.
  Probe p;
  p.text = "kept";
  p.count = 5;
  // The list is present but empty, so the later check shows that the optional itself was reset,
  // not just its list cleared.
  p.items.emplace();
  p.limit = 3;
  p.any = Value("x");
  ASSERT_FALSE(BindBody(R"({"text":null,"count":null,"items":null,"limit":null,"any":null})", &p));
  EXPECT_EQ(p.text, "kept");
  EXPECT_EQ(p.count, 5);
  EXPECT_FALSE(p.items);
  EXPECT_FALSE(p.limit);
  EXPECT_TRUE(p.any.is_null());
}

TEST(Bind, AnyValueTakesNumbersAsFloatsAndOrdersObjects) {
  // The repeated b leaves one member holding 3, and a is expected first although b comes first in
  // the body.
  Probe p = MustBind(R"({"any":{"b":1,"a":[2,"s",true,null],"b":3},"extra":{"z":1,"y":{"k":2}}})");
  ASSERT_EQ(p.any.kind(), Kind::kObject);
  const auto& members = p.any.as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[0].second.as_array()[0].kind(), Kind::kDouble);
  EXPECT_EQ(members[1].first, "b");
  EXPECT_EQ(members[1].second.as_double(), 3.0);
  EXPECT_EQ(p.extra.at("z").kind(), Kind::kDouble);

  // The values are doubles by now, yet whole ones are written without a fraction: 1, not 1.0.
  auto text = Marshal(p.extra);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"y":{"k":2},"z":1})");
}

TEST(Bind, InvalidValuesFailWithTheDecoderText) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // Each body is well-formed JSON that fails on type or range alone. -129 is one below int8 and
  // 9223372036854775808 is 2^63, one above int64. The number itself is quoted only when the target
  // is an integer. For a nested member the text gives the innermost record's name, then the path
  // from the top: Item.items.value.
  const Case cases[] = {
      {"text into int", R"({"sort_order":"1"})",
       "json: cannot unmarshal string into Go struct field Probe.sort_order of type int8"},
      {"out of int8 range", R"({"sort_order":300})",
       "json: cannot unmarshal number 300 into Go struct field Probe.sort_order of type int8"},
      {"below int8 range", R"({"small":-129})",
       "json: cannot unmarshal number -129 into Go struct field Probe.small of type int8"},
      {"fraction into int", R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Probe.count of type int64"},
      {"above int64", R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Probe.count of "
       "type int64"},
      {"number into text", R"({"text":12})",
       "json: cannot unmarshal number into Go struct field Probe.text of type string"},
      {"number into bool", R"({"flag":0})",
       "json: cannot unmarshal number into Go struct field Probe.flag of type bool"},
      {"object into list", R"({"items":{}})",
       "json: cannot unmarshal object into Go struct field Probe.items of type []json.Item"},
      {"nested member", R"({"items":[{"value":false}]})",
       "json: cannot unmarshal bool into Go struct field Item.items.value of type string"},
      {"text into optional int", R"({"limit":"7"})",
       "json: cannot unmarshal string into Go struct field Probe.limit of type int64"},
      {"array into map", R"({"extra":[]})",
       "json: cannot unmarshal array into Go struct field Probe.extra of type "
       "map[string]interface {}"},
      {"array at the top", "[]", "json: cannot unmarshal array into Go value of type json.Probe"},
      // A list or object met where the binding takes neither is not built,
      // but its kind is still named, and what follows it is not bound.
      {"filled array into text", R"({"text":[1,{"a":[2]}],"count":"x"})",
       "json: cannot unmarshal array into Go struct field Probe.text of type string"},
      {"filled object into int", R"({"count":{"a":{"b":[3]}}})",
       "json: cannot unmarshal object into Go struct field Probe.count of type int64"},
      {"filled object into list", R"({"items":{"value":"x"}})",
       "json: cannot unmarshal object into Go struct field Probe.items of type []json.Item"},
      {"filled array into record", R"({"items":[[{"value":"x"}]]})",
       "json: cannot unmarshal array into Go struct field Probe.items of type json.Item"},
      {"after a dropped member", R"({"unknown":{"flag":"x"},"flag":"y"})",
       "json: cannot unmarshal string into Go struct field Probe.flag of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps members bound by an earlier body out of this one.
    Probe p;
    Error err = BindBody(c.body, &p);
    EXPECT_TRUE(IsUnmarshalTypeError(err));
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(BindBody, ReadsOnlyTheFirstValue) {
  Probe p;
  EXPECT_FALSE(BindBody(R"({"count":1} {"count":2} not json)", &p));
  EXPECT_EQ(p.count, 1);

  // Input without a value gives ErrEOF, while input cut off inside a value gives ErrUnexpectedEOF,
  // so a caller can tell an empty body from a truncated one.
  EXPECT_TRUE(Is(BindBody("", &p), io::ErrEOF));
  EXPECT_TRUE(Is(BindBody(" \n", &p), io::ErrEOF));
  EXPECT_TRUE(Is(BindBody(R"({"count":)", &p), io::ErrUnexpectedEOF));
  // A trailing comma is a syntax error, which must not be reported as a type mismatch.
  Error malformed = BindBody(R"({"count":1,})", &p);
  EXPECT_TRUE(malformed);
  EXPECT_FALSE(IsUnmarshalTypeError(malformed));
}

TEST(BindBody, MembersNotBoundAreSkippedAtEveryDepth) {
  // Unknown members of every kind, around and inside the bound ones; the
  // bound names appear inside dropped members too, where they must not bind.
  Probe p = MustBind(R"({"unknown":{"text":"no","items":[{"value":"no"}]},"TEXT":"yes",
      "drop":["text",{"count":9},[[]],"long \u0041 text",-1.5e3,true,null],
      "items":[{"value":"a","junk":{"value":"no"}},{"JUNK":[1,2],"Value":"b"}],
      "count":7,"tail":"x"})");
  EXPECT_EQ(p.text, "yes");
  EXPECT_EQ(p.count, 7);
  ASSERT_TRUE(p.items);
  ASSERT_EQ(p.items->size(), 2u);
  EXPECT_EQ((*p.items)[0].value, "a");
  EXPECT_EQ((*p.items)[1].value, "b");

  // Dropped members are still read as JSON: malformed input inside one fails.
  for (const char* body : {R"({"unknown":[1,}]})", R"({"unknown":{"a" 1}})",
                           R"({"unknown":"\x"})"}) {
    SCOPED_TRACE(body);
    Error err = BindBody(body, &p);
    EXPECT_TRUE(err);
    EXPECT_FALSE(IsUnmarshalTypeError(err));
  }
  // The end of input is noticed inside a dropped list too, although nothing of it is built.
  EXPECT_TRUE(Is(BindBody(R"({"unknown":[1,2)", &p), io::ErrUnexpectedEOF));
}

TEST(BindBody, AHugeUnboundMemberAllocatesNothingOfItsSize) {
  if (!testing::AllocCounter::Available()) GTEST_SKIP() << "allocations are not counted here";
  // About a million elements: the "0," case alone makes a body of 2 MiB against the 64 KiB allowed
  // below, so even one small allocation per element would break the limits.
  constexpr std::size_t kElements = 1 << 20;
  struct Case {
    const char* name;
    std::string element;
  };
  const Case cases[] = {
      {"numbers", "0"},
      {"texts", R"("a text of some length")"},
      {"objects", R"({"text":"x","items":[{"value":"y"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"text":"kept","ignored":[)";
    body.reserve(body.size() + kElements * (c.element.size() + 1) + 64);
    for (std::size_t i = 0; i < kElements; ++i) {
      if (i > 0) body += ',';
      body += c.element;
    }
    // A second dropped list sits inside a bound element, so skipping is also measured below the
    // top level.
    body += R"(],"items":[{"value":"v","ignored":[)" + c.element + "]}]}";
    Probe p;
    // Created after the body is built, so that the body's own allocation stays out of the count.
    testing::AllocCounter count;
    Error err = BindBody(body, &p);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(p.text, "kept");
    ASSERT_TRUE(p.items);
    EXPECT_EQ(p.items->at(0).value, "v");
    // The reader's buffer and a few small texts and containers, however
    // large the dropped member.
    EXPECT_LT(count.bytes(), 64u << 10) << body.size() << " bytes of body";
    EXPECT_LT(count.count(), 64u);
  }
}

TEST(BindBody, TheLastOfEqualKeysCounts) {
  Probe p;
  // The first count would be a type error if it were bound, so success shows that the earlier
  // value is discarded without being checked.
  const Error err = BindBody(R"({"count":"x","text":"a","count":1,"text":"b"})", &p);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(p.count, 1);
  EXPECT_EQ(p.text, "b");
}

#if !R7_ASAN
// The resident memory a step adds at its peak, in bytes: the kernel's
// high-water mark, reset before the step, less the resident size then.
// Empty where the mark cannot be reset.
std::optional<long> PeakGrowth(const std::function<void()>& step) {
  // Finds the line starting with key and converts its kB figure to bytes: 2048 kB gives 2097152.
  // Without such a line the result is 0.
  auto status = [](std::string_view key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(key)) return std::stol(line.substr(key.size())) * 1024;
    }
    return 0L;
  };
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    // Forces the write out now, so that a refusal shows in the stream's state before step runs.
    reset.flush();
    if (!reset) return std::nullopt;
  }
  // Memory already resident, such as the test bodies, is subtracted this way.
  const long before = status("VmRSS:");
  step();
  return status("VmHWM:") - before;
}

TEST(Decode, HoldsALargeBodyAboutOnce) {
  // 24 MiB is far past the 1 MiB at which the stream reader moves a text to its own mapping. With
  // a bound of 1.4 the long text may add about 33.6 MiB, too little for a second full copy.
  constexpr std::size_t kBytes = 24 << 20;
  struct Case {
    const char* name;
    std::string body;
    double bound;  // peak growth per body byte
  };
  std::string items = R"({"items":[)";
  for (int i = 0; items.size() < kBytes; ++i) {
    items += (i ? R"(,{"value":"value )" : R"({"value":"value )") + std::to_string(i) + "\"}";
  }
  items += "]}";
  // One long text is held once. Many small elements cost their record (an
  // Item is 32 bytes for about 27 of body) and the parsed list (a 40-byte
  // slot and a one-member object each, about 5x), not a parser's copy too.
  const Case cases[] = {
      {"long text", R"({"text":")" + std::string(kBytes, 'x') + R"("})", 1.4},
      {"many elements", std::move(items), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    Error err;
    auto growth = PeakGrowth([&] {
      // The source and the reader are made inside the step, so their own memory counts towards the
      // growth.
      io::StringReader source(c.body);
      StreamReader reader(source);
      err = Decode(Background(), reader, &p);
    });
    // Comes before the check of err, because without a growth figure the step never ran and p is
    // still untouched.
    if (!growth) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
    ASSERT_FALSE(err) << err.Text();
    // The string_view compares characters rather than pointers. The 24 MiB string to compare with
    // is built only after the measurement, so it does not add to the peak.
    if (c.name == std::string_view("long text")) EXPECT_EQ(p.text, std::string(kBytes, 'x'));
    EXPECT_LE(static_cast<double>(*growth) / static_cast<double>(c.body.size()), c.bound);
    std::printf("%s: peak growth %.2f x body\n", c.name,
                static_cast<double>(*growth) / static_cast<double>(c.body.size()));
  }
}
#endif

}  // namespace
}  // namespace platform::json
