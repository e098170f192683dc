#include "connector/internal/r7/plugin-service/xlsx_types.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/xlsx/testing/zip_builder.h"

namespace plugin_service {
namespace {

const platform::Context kCtx = platform::Background();

namespace xlsx = platform::xlsx;
using tools::types::RowValue;
using tools::types::Time;
using xlsx::testing::BuildMinimal;
using xlsx::testing::StylesXml;

Time At(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  return Time::FromSys(sys_days(year_month_day(year(y), month(m), day(d))) + hours(hh) + minutes(mm) +
                       seconds(ss));
}

TEST(DecodeStringToTime, SerialDatesAndTexts) {
  struct Case {
    std::string_view raw;
    RowValue want;
  };
  const Case cases[] = {
      {"45306.5", At(2024, 1, 15, 12)},
      {"45306.43090277778", At(2024, 1, 15, 10, 20, 30)},
      {"45306", At(2024, 1, 15)},
      {"45306.000005787035", At(2024, 1, 15)},       // 500 ms: down
      {"45306.00000694444", At(2024, 1, 15, 0, 0, 1)},  // 600 ms: up
      {"1e3", At(1902, 9, 26)},
      {"62", At(1900, 3, 2)},
      // 61 and below through the Julian date.
      {"61", At(1900, 3, 1)},
      {"61.75", At(1900, 3, 1, 18)},
      {"60.5", At(1900, 2, 28, 12)},
      {"1", At(1899, 12, 31)},
      {"0", At(1899, 12, 30)},
      {"abc", std::string("abc")},
      {"-1", std::string("-1")},
      {"", std::string("")},
      {"inf", std::string("inf")},
      {"NaN", std::string("NaN")},
      {"1,5", std::string("1,5")},
      // Past 31 December 9999 a point in time cannot be written: the text stays.
      {"2958466", std::string("2958466")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(decodeStringToTime(c.raw), c.want);
  }
}

// Opens a one-sheet workbook and steps to row n.
struct Book {
  explicit Book(const xlsx::testing::MinimalBook& spec) : bytes(BuildMinimal(spec)) {
    book = std::move(xlsx::Workbook::Open(kCtx, bytes).value());
    rows = std::move(book->OpenRows(kCtx, "Sheet1").value());
  }
  void StepTo(std::int64_t n) {
    while (rows->row_number() < n) ASSERT_TRUE(rows->Next(kCtx).value());
  }
  std::string bytes;
  std::unique_ptr<xlsx::Workbook> book;
  std::unique_ptr<xlsx::Rows> rows;
};

TEST(XlsxCellTests, DateAndTimeFormats) {
  // Cell formats: 0 General, 1 built-in 14, 2 dd.mm.yyyy, 3 DD.MM.YYYY,
  // 4 h:mm, 5 no numFmtId, 6 built-in 22, 7 yy only. A time cell needs its
  // type written as "n": column 11 holds a number without it.
  Book b({.sheet_data = R"(<row r="1"><c s="1"><v>45306</v></c><c s="2"><v>45306</v></c>)"
                        R"(<c s="3"><v>45306</v></c><c s="4" t="n"><v>0.75</v></c><c s="5"><v>1</v></c>)"
                        R"(<c s="6"><v>45306.5</v></c><c s="7"><v>1</v></c><c s="4" t="str"><v>0.75</v></c>)"
                        R"(<c s="99"><v>1</v></c><c><v>1</v></c><c s="4"><v>0.75</v></c></row>)"
                        R"(<row r="2" s="4" customFormat="1"><c t="n"><v>0.5</v></c><c><v>0.5</v></c></row>)",
          .styles = StylesXml({{164, "dd.mm.yyyy"}, {165, "DD.MM.YYYY"}, {166, "h:mm"}, {167, "yy"}},
                              {0, 14, 164, 165, 166, -1, 22, 167}),
          .sheet_prefix = R"(<cols><col min="10" max="10" style="2"/></cols>)"});
  const XlsxCellTests tests(b.book->styles());
  b.StepTo(1);
  const bool want_date[] = {true, true, false, false, false, true, false, false, false, true, false};
  const bool want_time[] = {false, false, false, true, false, false, false, false, false, false, false};
  for (int col = 1; col <= 11; ++col) {
    SCOPED_TRACE(col);
    EXPECT_EQ(tests.isDateTime(*b.rows, col), want_date[col - 1]);
    EXPECT_EQ(tests.isTime(*b.rows, col), want_time[col - 1]);
  }
  EXPECT_FALSE(tests.isDateTime(*b.rows, 0));
  EXPECT_FALSE(tests.isDateTime(*b.rows, 16385));
  // Row 2's cell has style 0: the row's style decides.
  b.StepTo(2);
  EXPECT_TRUE(tests.isTime(*b.rows, 1));
  EXPECT_FALSE(tests.isTime(*b.rows, 2));
  EXPECT_EQ(getFormattedTime(*b.book, "0.5", b.rows->cells()[0]), "12:00:00 PM");
}

TEST(XlsxCellTests, WorkbookWithoutCustomFormatsHasNoTimeCells) {
  Book b({.sheet_data = R"(<row r="1"><c s="1"><v>0.75</v></c><c s="2"><v>45306</v></c></row>)",
          .styles = StylesXml({}, {0, 20, 14})});
  const XlsxCellTests tests(b.book->styles());
  b.StepTo(1);
  EXPECT_FALSE(tests.isTime(*b.rows, 1));
  EXPECT_FALSE(tests.isDateTime(*b.rows, 1));
  EXPECT_TRUE(tests.isDateTime(*b.rows, 2));
  // No styles part at all: nothing is a date or a time either.
  Book bare({.sheet_data = R"(<row r="1"><c s="1"><v>1</v></c></row>)"});
  const XlsxCellTests none(bare.book->styles());
  bare.StepTo(1);
  EXPECT_FALSE(none.isDateTime(*bare.rows, 1));
  EXPECT_FALSE(none.isTime(*bare.rows, 1));
}

TEST(GetFormattedTime, ShownTextElseTwelveHourClock) {
  Book b({.sheet_data = R"(<row r="1"><c s="1"><v>0.75</v></c><c><v>0.875</v></c><c t="s"><v>0</v></c></row>)",
          .shared_strings = {"<t>text</t>"},
          .styles = StylesXml({{164, "h:mm"}}, {0, 164})});
  b.StepTo(1);
  const auto cells = b.rows->cells();
  EXPECT_EQ(getFormattedTime(*b.book, "0.75", cells[0]), "18:00");
  EXPECT_EQ(getFormattedTime(*b.book, "0.875", cells[1]), "9:00:00 PM");
  EXPECT_EQ(getFormattedTime(*b.book, "text", cells[2]), "text");
}

TEST(GetColumnTypes, FirstNonEmptyCellDecides) {
  // Header of three names; typing reads rows 2 (sparse), 3 (absent) and 4;
  // column D is past the header and gets a name of its own.
  Book b({.sheet_data = R"(<row r="1"><c t="s"><v>0</v></c><c t="s"><v>0</v></c><c t="s"><v>0</v></c></row>)"
                        R"(<row r="2"><c s="1"><v>45306</v></c></row>)"
                        R"(<row r="4"><c><v>1</v></c><c s="2" t="n"><v>0.5</v></c><c s="3"><v>45306</v></c>)"
                        R"(<c t="s"><v>1</v></c><c s="2"><v>0.25</v></c></row>)"
                        R"(<row r="5"><c><v>this row is never read</v></c></row>)",
          .shared_strings = {"<t>h</t>", "<t>1,5</t>"},
          .styles = StylesXml({{164, "h:mm"}, {165, "DD.MM.YYYY"}}, {0, 14, 164, 165})});
  b.StepTo(1);
  const XlsxCellTests tests(b.book->styles());
  auto types = getColumnTypes(kCtx, tests, *b.rows, {"a", "b", "c"});
  ASSERT_TRUE(types.has_value()) << types.error().Text();
  ASSERT_EQ(types->size(), 5u);
  EXPECT_EQ((*types)[0], "time.time");
  EXPECT_EQ((*types)[1], "string");
  EXPECT_EQ((*types)[2], "int64");
  EXPECT_EQ((*types)[3], "float64");
  // A time format on a number without a written type: typed by its text.
  EXPECT_EQ((*types)[4], "float64");
  EXPECT_EQ(b.rows->row_number(), 4);
}

TEST(GetColumnTypes, ColumnsWithoutValuesStayUntypedAndFailuresAreWrapped) {
  Book b({.sheet_data = R"(<row r="1"><c><v>1</v></c><c><v>2</v></c></row><row r="2"><c><v>x</v></c></row>)"});
  b.StepTo(1);
  const XlsxCellTests tests(b.book->styles());
  auto types = getColumnTypes(kCtx, tests, *b.rows, {"a", "b"});
  ASSERT_TRUE(types.has_value());
  EXPECT_EQ((*types)[0], "string");
  EXPECT_FALSE((*types)[1].has_value());

  Book bad({.sheet_data = R"(<row r="1"/><row r="2"><c r="XFE2"><v>1</v></c></row>)"});
  bad.StepTo(1);
  auto failed = getColumnTypes(kCtx, tests, *bad.rows, {"a"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("plugin_service pluginService getColumnTypes rows.Columns failed: "));
}

// Typing may read a whole sheet; a context that ends stops it at the next
// row with the context's error.
TEST(GetColumnTypes, StopsWhenTheContextEnds) {
  std::string data = R"(<row r="1"><c><v>1</v></c><c><v>2</v></c></row>)";
  for (int i = 2; i < 50000; ++i) data += "<row r=\"" + std::to_string(i) + "\"><c><v>1</v></c></row>";
  Book b({.sheet_data = data});
  b.StepTo(1);
  const XlsxCellTests tests(b.book->styles());
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  auto types = getColumnTypes(ctx, tests, *b.rows, {"a", "b"});
  ASSERT_FALSE(types.has_value());
  EXPECT_TRUE(platform::Is(types.error(), platform::ErrCanceled)) << types.error().Text();
  EXPECT_EQ(b.rows->row_number(), 1);
}

// 200,000 custom formats and cell formats: the tests are built in one pass
// (a scan of every format per cell format would not finish).
TEST(XlsxCellTests, LargeStylesBuildInLinearTime) {
  constexpr int kFormats = 200000;
  std::vector<std::pair<int, std::string>> fmts;
  std::vector<int> xfs;
  for (int i = 0; i < kFormats; ++i) {
    fmts.emplace_back(164 + i, (i % 2 == 0 ? "dd.mm.yy \"" : "h:mm \"") + std::to_string(i) + "\"");
    xfs.push_back(164 + i);
  }
  Book b({.sheet_data = R"(<row r="1"><c s="199998"><v>45306</v></c><c s="199999" t="n"><v>0.5</v></c></row>)",
          .styles = StylesXml(fmts, xfs)});
  const XlsxCellTests tests(b.book->styles());
  b.StepTo(1);
  EXPECT_TRUE(tests.isDateTime(*b.rows, 1));
  EXPECT_FALSE(tests.isTime(*b.rows, 1));
  EXPECT_FALSE(tests.isDateTime(*b.rows, 2));
  EXPECT_TRUE(tests.isTime(*b.rows, 2));
}

}  // namespace
}  // namespace plugin_service
