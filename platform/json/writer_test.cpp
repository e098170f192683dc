#include "platform/json/writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/json/encode.h"
#include "platform/json/value.h"

namespace platform::json {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

// The text before the quotes may be the empty view with no data at all; the
// sanitizer builds check that nothing copies from its null pointer.
TEST(WriterEscapes, QuotedAfterRawText) {
  struct Case {
    std::string_view raw, text, want;
  };
  const Case cases[] = {
      {{}, {}, R"("")"},
      {{}, "a", R"("a")"},
      {"", "\n", R"("\n")"},
      {"{\"k\":", "v", R"({"k":"v")"},
      {",", "\x01", R"(,"\u0001")"},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    AppendQuotedAfter(&out, c.raw, c.text);
    std::string want = "[";
    want += c.want;
    EXPECT_EQ(out, want);
  }
}

TEST(WriterEscapes, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"cyrillic stays raw", "Пароль", "\"Пароль\""},
      {"emoji stays raw", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"invalid byte", "a\xFFz", R"("a\ufffdz")"},
      {"truncated sequence", "\xD0", R"("\ufffd")"},
      {"surrogate half", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      // Long texts are scanned a block at a time: escapes at and across
      // block edges, and a character split by an edge.
      {"long plain", std::string(40, 'x'), "\"" + std::string(40, 'x') + "\""},
      {"escapes past a block", std::string(15, 'a') + "<" + std::string(16, 'b') + "\n\x7f\xFF",
       "\"" + std::string(15, 'a') + "\\u003c" + std::string(16, 'b') + "\\n\x7f\\ufffd\""},
      {"character across a block edge", std::string(15, 'a') + "Ж" + std::string(20, 'c') + "\u2028",
       "\"" + std::string(15, 'a') + "Ж" + std::string(20, 'c') + "\\u2028\""},
      {"delete stays raw", "\x7f", "\"\x7f\""},
      {"umlauts after a plain block", std::string(20, 'k') + "Köln zurück", "\"" + std::string(20, 'k') + "Köln zurück\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.input), c.want);
    // A text member writes its name and value with the same escapes.
    std::string out = "[";
    Writer w(&out);
    w.BeginObject();
    w.StringMember("k", "v");
    w.StringMember(c.input, c.input);
    w.StringMember("plain", c.input);
    w.EndObject();
    EXPECT_EQ(out, "[{\"k\":\"v\"," + c.want + ":" + c.want + ",\"plain\":" + c.want + "}");
  }
}

// Short texts are checked 16 bytes at a time, reading past their end only
// within the same memory page: every length up to 40, a text ending right
// before an inaccessible page, and one byte that needs an escape (or a two-byte character)
// at every position give the same output as the byte-wise escaping.
TEST(WriterEscapes, TextMemberMatchesQuotingAtEveryLengthAndPlace) {
  const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* page_end = static_cast<char*>(map) + kPage;
  ASSERT_EQ(mprotect(page_end, kPage, PROT_NONE), 0);
  struct Unmap {
    void* p;
    std::size_t n;
    ~Unmap() { munmap(p, n); }
  } unmap{map, 2 * kPage};
  const std::string specials[] = {"", "<", "\n", "\x01", "é", "\xFF", "\xE2\x80\xA8"};
  for (std::size_t len = 0; len <= 40; ++len) {
    for (const std::string& special : specials) {
      for (std::size_t at = 0; at + special.size() <= len; at += special.empty() ? len + 1 : 1) {
        std::string text(len, 'x');
        text.replace(at, special.size(), special);
        // The text's bytes end where the page ends.
        char* start = page_end - text.size();
        std::memcpy(start, text.data(), text.size());
        const std::string_view view(start, text.size());
        std::string out;
        Writer w(&out);
        w.BeginObject();
        w.StringMember(view, view);
        w.EndObject();
        SCOPED_TRACE(::testing::Message() << "length " << len << " special " << special.size() << " at " << at);
        std::string want = "{";
        want.append(Quoted(text)).append(":").append(Quoted(text)).append("}");
        ASSERT_EQ(out, want);
      }
    }
  }
}

TEST(WriterFloats, Table) {
  struct Case {
    double input;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3.0, "3"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
      // Plain notation uses the shortest digits, padded with zeros, never
      // the exact binary value's digits (123456789012345683968).
      {1.2345678901234568e20, "123456789012345680000"},
      {-1.2345678901234568e20, "-123456789012345680000"},
      {123456.789, "123456.789"},
      // Around 2^53, where integers stop being exact.
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {18014398509481984.0, "18014398509481984"},
      // Around the upper edge of plain notation.
      {9.999999999999999e20, "999999999999999900000"},
      {1.0000000000000001e21, "1.0000000000000001e+21"},
      {1e100, "1e+100"},
      // Around the lower edge.
      {9.999999999999997e-07, "9.999999999999997e-7"},
      {1.5e-6, "0.0000015"},
      {0.000123, "0.000123"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      // Subnormals and the smallest normal.
      {1e-310, "1e-310"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {-5e-324, "-5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendDouble(&out, c.input));
    EXPECT_EQ(out, c.want);
  }
}

// 32-bit floats take their shortest digits at 32-bit precision, and the
// plain range is judged on the 32-bit value.
TEST(WriterFloats, ThirtyTwoBitTable) {
  struct Case {
    float input;
    const char* want;
  };
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {16777216.0f, "16777216"},
      {1.2345678e20f, "123456780000000000000"},
      {1e21f, "1e+21"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {-3.25f, "-3.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendDouble(&out, c.input, 32));
    EXPECT_EQ(out, c.want);
    std::string written;
    Writer w(&written);
    w.Float(c.input);
    EXPECT_EQ(written, c.want);
  }
}

TEST(WriterFloats, NonFiniteIsAnError) {
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::string out;
    Writer w(&out);
    w.Double(v);
    EXPECT_TRUE(IsUnsupportedValue(w.error()));
  }
  std::string out;
  Writer w(&out);
  w.Double(std::nan(""));
  EXPECT_EQ(w.error().Text(), "json: unsupported value: NaN");
}

struct Inner {
  std::string region;
  std::string value;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("region", &Inner::region), Field("value", &Inner::value));
  }
};

enum class View : std::int64_t { kMultiList = 3 };

struct Outer {
  std::string name;
  std::optional<std::vector<Inner>> absent;
  std::optional<std::vector<Inner>> empty;
  std::vector<Inner> items;
  bool flag = false;
  View view = View::kMultiList;
  std::optional<bool> next;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &Outer::name), Field("absent", &Outer::absent),
                           Field("empty", &Outer::empty), Field("items", &Outer::items),
                           Field("flag", &Outer::flag), Field("view", &Outer::view),
                           Field("next", &Outer::next));
  }
};

TEST(Encode, DeclaredRecordKeepsOrderNullsAndEmptyLists) {
  Outer o;
  o.empty.emplace();
  o.items.push_back({"ru", "Р7"});
  auto text = Marshal(o);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"name":"","absent":null,"empty":[],"items":[{"region":"ru","value":"Р7"}],)"
            R"("flag":false,"view":3,"next":null})");
}

TEST(Encode, ParsedValueRoundTrips) {
  auto v = Parse(R"({"b":[1,-2,18446744073709551615,1.5,true,null],"a":"x<"})");
  ASSERT_TRUE(v.has_value());
  auto text = Marshal(*v);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"b":[1,-2,18446744073709551615,1.5,true,null],"a":"x\u003c"})");
  EXPECT_FALSE(Parse("{").has_value());
}

}  // namespace
}  // namespace platform::json
