/*
 * Builds small workbooks in memory, runs them through GetColumnsXLSX and ReadXLSX, and compares
 * columns, chunks, written rows and error texts with tables. The column tests call their function
 * directly. Most load tests go through RunLoad, which runs the load on a second thread while the
 * test's own thread drains the data queue and then the error queue. The cancellation test sets up
 * its own queues and thread, because it must stop receiving after the first chunk.
 */
#include "connector/internal/r7/plugin-service/xlsx_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/http/body.h"
#include "platform/json/writer.h"
#include "platform/xlsx/testing/zip_builder.h"

namespace plugin_service {
namespace {

namespace pc = tools::plugin_client;
using platform::xlsx::testing::BuildMinimal;
using platform::xlsx::testing::MinimalBook;
using platform::xlsx::testing::StylesXml;
using tools::types::ColumnInfo;
using tools::types::ColumnType;
using tools::types::Row;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// With the default columns no value is asked for as a point in time. The default limit of 0 is not
// "no limit": it sends a chunk for each leading empty row.
FileParams Params(std::string bytes, std::vector<ColumnInfo> columns = {}, std::int64_t limit = 0) {
  FileParams p;
  // Must come before the move below, after which the size of bytes can no longer be relied on.
  p.File.FileLength = static_cast<std::int64_t>(bytes.size());
  p.File.Reader = platform::http::NewBytesBody(std::move(bytes));
  p.File.FileName = "book.xlsx";
  p.Columns = std::move(columns);
  p.Limit = limit;
  return p;
}

// Everything one load sends: its chunks and its error.
struct Load {
  std::vector<pc::DataChunk> chunks;
  // Absent when the load reported no failure; ReadXLSX sends at most one.
  std::optional<platform::Error> error;
};

// Runs one load to its end and returns what it sent. The caller's ctx steers only the load; the
// receives have a context of their own.
Load RunLoad(FileParams params, const platform::Context& ctx = platform::Background()) {
  // The error queue holds one error, so that reading the data queue to its
  // end and then the error queue needs no select.
  ResParams res{std::make_shared<platform::Channel<pc::DataChunk>>(),
                std::make_shared<platform::Channel<platform::Error>>(1)};
  // Declared after res, so on every way out the thread is joined before the queues it refers to
  // are destroyed. The lambda is mutable because params is moved out of its capture.
  std::jthread task([&, params = std::move(params)]() mutable {
    ReadXLSX(ctx, std::move(params), res);
    // ReadXLSX leaves both queues open. Without these closes the receive loop below would wait
    // forever after the last chunk, and so would the read of the error queue after a load without
    // failure.
    res.DataChan->Close();
    res.ErrorChan->Close();
  });
  Load out;
  const auto wait = platform::Background();
  while (auto chunk = res.DataChan->Receive(wait).value()) out.chunks.push_back(std::move(*chunk));
  if (auto err = res.ErrorChan->Receive(wait).value()) out.error = std::move(*err);
  return out;
}

// Rows per chunk, in the order sent. On the way it checks that no chunk carries progress, with
// EXPECT because ASSERT works only in functions returning void.
std::vector<std::size_t> Sizes(const Load& load) {
  std::vector<std::size_t> sizes;
  for (const auto& c : load.chunks) {
    sizes.push_back(c.Data.size());
    EXPECT_EQ(c.Progress, 0);
    EXPECT_EQ(c.Total, 0);
  }
  return sizes;
}

// Rows from to to, both included, each with one cell holding its own row number: Rows(2, 8) gives
// seven rows. The cells carry no reference and so land in the first column.
std::string Rows(int from, int to) {
  std::string xml;
  for (int r = from; r <= to; ++r) {
    xml += "<row r=\"" + std::to_string(r) + "\"><c><v>" + std::to_string(r) + "</v></c></row>";
  }
  return xml;
}

// A row 1 to put before data rows: the load takes it as the header and never sends it. Its text is
// inline, so the book needs no shared strings.
const std::string kHeader = R"(<row r="1"><c t="inlineStr"><is><t>n</t></is></c></row>)";

TEST(GetColumnsXLSX, HeaderNamesTypesAndEmptySheets) {
  struct Case {
    std::string name;
    MinimalBook book;
    std::vector<ColumnInfo> want;
  };
  // A cell's s attribute is an index into the second list: s="1" picks format 14, s="2" picks 164
  // and s="4" picks 166. Formats 164 and 165 differ only in letter case, and just the lower-case
  // one is expected to make a date column.
  const std::string styles = StylesXml({{164, "dd.mm.yyyy"}, {165, "DD.MM.YYYY"}, {166, "h:mm"}},
                                       {0, 14, 164, 165, 166});
  // A missing header cell takes its position as name, so the gap at B1 gives "2" with path "1". In
  // the sparse case row 2 settles only column 0; row 5 settles columns 1 to 4, and its plain 1 in
  // column 0 no longer changes that type. Column 5 has no value in any row and falls back to
  // string, as do both columns of the last case, which has no rows below the header.
  const std::vector<Case> cases = {
      {"empty first sheet", {}, {}},
      {"empty row 1", {.sheet_data = R"(<row r="2"><c><v>1</v></c></row>)"}, {}},
      {"header A1 and C1",
       {.sheet_data = R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>1</v></c></row>)"
                      R"(<row r="2"><c r="A2"><v>1</v></c><c r="B2"><v>1.5</v></c><c r="C2" t="s"><v>0</v></c></row>)",
        .shared_strings = {"<t>first</t>", "<t>third</t>"}},
       {{"first", "0", "int64", ColumnType::ColumnTypeNumber},
        {"2", "1", "float64", ColumnType::ColumnTypeNumber},
        {"third", "2", "string", ColumnType::ColumnTypeString}}},
      {"formats and sparse rows",
       {.sheet_data = R"(<row r="1"><c t="s"><v>0</v></c><c t="s"><v>0</v></c><c t="s"><v>0</v></c>)"
                      R"(<c t="s"><v>0</v></c><c t="s"><v>0</v></c><c t="s"><v>0</v></c></row>)"
                      R"(<row r="2"><c s="1"><v>45306</v></c></row>)"
                      R"(<row r="5"><c><v>1</v></c><c s="2"><v>45306</v></c><c s="3"><v>45306</v></c>)"
                      R"(<c s="4" t="n"><v>0.75</v></c><c t="b"><v>1</v></c></row>)",
        .shared_strings = {"<t>h</t>"},
        .styles = styles},
       {{"h", "0", "time.time", ColumnType::ColumnTypeDate},
        {"h", "1", "time.time", ColumnType::ColumnTypeDate},
        {"h", "2", "int64", ColumnType::ColumnTypeNumber},
        {"h", "3", "string", ColumnType::ColumnTypeString},
        {"h", "4", "int64", ColumnType::ColumnTypeNumber},
        {"h", "5", "string", ColumnType::ColumnTypeString}}},
      {"formatted header", {.sheet_data = R"(<row r="1"><c s="1"><v>45306</v></c><c><v>7</v></c></row>)",
                            .styles = styles},
       {{"01-15-24", "0", "string", ColumnType::ColumnTypeString},
        {"7", "1", "string", ColumnType::ColumnTypeString}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GetColumnsXLSX(platform::Background(), Params(BuildMinimal(c.book)));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // success.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // A sheet without header names gives a present but empty list, not an absent one.
    ASSERT_TRUE(got->Columns.has_value());
    EXPECT_FALSE(got->ProgressType.has_value());
    // Fatal, since the loop below indexes the result by the expected size.
    ASSERT_EQ(got->Columns->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& g = (*got->Columns)[i];
      EXPECT_EQ(g.Name, c.want[i].Name);
      EXPECT_EQ(g.Path, c.want[i].Path);
      EXPECT_EQ(g.Type, c.want[i].Type);
      EXPECT_EQ(g.BaseType, c.want[i].BaseType);
    }
  }
}

// A download that breaks off after its first byte; counts its closes.
class BrokenBody final : public platform::http::Body {
 public:
  // The counter belongs to the test, because the body itself is moved into the call and is gone
  // when the count is checked.
  explicit BrokenBody(int& closes) : closes_(closes) {}

 protected:
  // The first call delivers one byte and the second fails, so the failure strikes in the middle of
  // the download, not at its start.
  platform::Result<std::size_t> DoRead(const platform::Context&, std::span<char> out) override {
    if (sent_) return platform::Fail(platform::Error::New("connection reset"));
    sent_ = true;
    out[0] = 'P';
    return 1;
  }
  platform::Error DoClose() override {
    ++closes_;
    return {};
  }

 private:
  int& closes_;
  bool sent_ = false;
};

// Covers the three stages in turn: reading the download, opening the workbook and walking its
// rows.
TEST(GetColumnsXLSX, FailuresAreWrapped) {
  FileParams broken;
  int closes = 0;
  broken.File.Reader = std::make_unique<BrokenBody>(closes);
  auto read_failed = GetColumnsXLSX(platform::Background(), std::move(broken));
  ASSERT_FALSE(read_failed.has_value());
  EXPECT_EQ(read_failed.error().Text(), "plugin_service pluginService GetColumnsXLSX ReadAll failed: connection reset");
  // ReadAll closes the body after a failed read too, before it passes the failure on. The
  // parameter is destroyed by now, so a second close from there would show up here.
  EXPECT_EQ(closes, 1);

  auto not_zip = GetColumnsXLSX(platform::Background(), Params("plain text, not a workbook"));
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_THAT(not_zip.error().Text(), StartsWith("plugin_service pluginService GetColumnsXLSX OpenReader failed: "));
  // Row numbers start at 1, so the reference "A0" is invalid and the walk fails on the header row.
  // Each function on the way out puts its own text in front, which leaves the outermost first.
  auto bad_row = GetColumnsXLSX(platform::Background(),
                                Params(BuildMinimal({.sheet_data = R"(<row r="1"><c r="A0"/></row>)"})));
  ASSERT_FALSE(bad_row.has_value());
  EXPECT_THAT(bad_row.error().Text(),
              StartsWith("plugin_service pluginService GetColumnsXLSX getColumnsXLSX failed: "
                         "plugin_service pluginService GetColumnsXLSX getColumnNames failed: "
                         "plugin_service getColumnNames rows.Columns failed: "));
}

// The limit is compared for equality with the list's size after each row, and what remains goes
// out as the final chunk, even when that is empty.
TEST(ReadXLSX, ChunksFollowTheLimitRules) {
  struct Case {
    std::string name;
    std::string sheet;
    std::int64_t limit;
    std::vector<std::size_t> want;
  };
  // Seven rows at limit 3 go out as 3 and 3, with 1 left for the end; two rows at limit 1 leave an
  // empty final chunk. At limit 0 the empty rows 2 and 3 each send an empty list, but once row 4
  // is added the size never equals 0 again, so rows 4 to 6 wait for the end. A negative limit is
  // never equal to a size, so everything stays in one chunk.
  const std::vector<Case> cases = {
      {"limit 3 over seven rows", kHeader + Rows(2, 8), 3, {3, 3, 1}},
      {"limit 1 over two rows", kHeader + Rows(2, 3), 1, {1, 1, 0}},
      {"limit 0, rows 2 and 3 empty", kHeader + R"(<row r="2"/>)" + Rows(4, 6), 0, {0, 0, 3}},
      {"limit 0, empty rows after data stay in the final chunk", kHeader + Rows(2, 2) + "<row r=\"5\"/>", 0, {1}},
      {"negative limit", kHeader + Rows(2, 8), -1, {7}},
      {"empty first sheet", "", 5, {0}},
      {"header only", kHeader, 5, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto load = RunLoad(Params(BuildMinimal({.sheet_data = c.sheet}), {}, c.limit));
    EXPECT_FALSE(load.error.has_value()) << load.error->Text();
    EXPECT_EQ(Sizes(load), c.want);
    for (std::size_t i = 0; i < load.chunks.size(); ++i) {
      // Only the last chunk is marked complete, which tells the receiver that the load did not
      // break off.
      EXPECT_EQ(load.chunks[i].Complete, i + 1 == load.chunks.size());
      // An empty chunk still carries an empty list, not null.
      EXPECT_FALSE(load.chunks[i].Data.is_null());
    }
  }
}

TEST(ReadXLSX, ValuesByRequestedTypeAndFormat) {
  // Row 2 leaves out E2, and row 5 leaves out B5 and C5; such gaps come out as empty texts. The
  // 45306 in A2 and B2 is the same cell twice, so only the requested type can make the results
  // differ.
  const std::string sheet =
      R"(<row r="1"><c t="s"><v>0</v></c><c t="s"><v>0</v></c><c t="s"><v>0</v></c><c t="s"><v>0</v></c></row>)"
      R"(<row r="2"><c s="1"><v>45306</v></c><c s="1"><v>45306</v></c><c s="2" t="n"><v>0.75</v></c><c t="s"><v>1</v></c>)"
      R"(<c r="F2"><v>9</v></c><c r="G2" s="2"><v>0.75</v></c></row>)"
      R"(<row r="5"><c r="A5" t="s"><v>1</v></c><c r="D5"><v>0.25</v></c></row>)";
  // Path "0" occurs twice and the first entry counts, so column 0 stays a time. "05" is not the
  // decimal form of a position and is skipped; if it counted, the 9 in F2 would come out as a
  // point in time.
  const std::vector<ColumnInfo> columns = {
      {"a", "0", "time.time", ColumnType::ColumnTypeDate},
      {"b", "1", "string", ColumnType::ColumnTypeString},
      {"c", "2", "string", ColumnType::ColumnTypeString},
      {"d", "3", "time.time", ColumnType::ColumnTypeDate},
      {"again", "0", "string", ColumnType::ColumnTypeString},
      {"not a position", "05", "time.time", ColumnType::ColumnTypeDate},
  };
  auto load = RunLoad(Params(BuildMinimal({.sheet_data = sheet,
                                           .shared_strings = {"<t>h</t>", "<t>not a date</t>"},
                                           .styles = StylesXml({{164, "h:mm"}}, {0, 14, 164})}),
                             columns, 10));
  ASSERT_FALSE(load.error.has_value()) << load.error->Text();
  // Rows 3 and 4 are empty and are not added, so two rows remain. They stay below the limit of 10
  // and arrive in the final chunk.
  ASSERT_EQ(Sizes(load), std::vector<std::size_t>{2});
  // Points in time are written in their RFC 3339 text.
  const Row want2 = {{"0", std::string("2024-01-15T00:00:00Z")},
                     {"1", std::string("45306")},
                     {"2", std::string("18:00")},
                     {"3", std::string("not a date")},
                     {"4", std::string("")},
                     {"5", std::string("9")},
                     // A time format without a written "n" type: the stored text.
                     {"6", std::string("0.75")}};
  // Row 5 ends at D5 and so has four members where row 2 has seven. Its 0.25 is a quarter of a
  // day, hence 06:00 on the day that serial 0 stands for.
  const Row want5 = {{"0", std::string("not a date")},
                     {"1", std::string("")},
                     {"2", std::string("")},
                     {"3", std::string("1899-12-30T06:00:00Z")}};
  const auto rows = load.chunks[0].Data.DecodedRows();
  EXPECT_EQ(rows[0], want2);
  EXPECT_EQ(rows[1], want5);
}

// The rows as the client gets them: keys in byte order ("10" before "2"),
// texts escaped, times in RFC 3339, each row only as wide as its cells.
TEST(ReadXLSX, RowsAreWrittenExactly) {
  // Row 2 has eleven cells so that the key "10" occurs. The narrower rows after it reuse the key
  // order grown for eleven positions, and must skip those they have no cell for.
  std::string sheet = kHeader + R"(<row r="2">)";
  for (int c = 0; c < 11; ++c) sheet += "<c><v>" + std::to_string(c) + "</v></c>";
  sheet += "</row>"
           R"(<row r="3"><c t="s"><v>0</v></c><c s="1"><v>45306.5</v></c><c/><c t="inlineStr"><is><t>x</t></is></c></row>)"
           R"(<row r="4"><c r="B4" s="1"><v>-1</v></c><c r="C4" s="2" t="n"><v>0.75</v></c></row>)";
  // Only column 1 is a time: 1 and 45306.5 convert, the half giving 12:00, while -1 does not and
  // keeps its stored text.
  const std::vector<ColumnInfo> columns = {{"when", "1", "time.time", ColumnType::ColumnTypeDate}};
  // The same rows are written once as a chunk each and once together, which covers the list with
  // one row, with several and with none.
  for (const std::int64_t limit : {1, 10}) {
    SCOPED_TRACE(limit);
    auto load = RunLoad(Params(BuildMinimal({.sheet_data = sheet,
                                             .shared_strings = {"<t>a \"q\" \\ \t \xD0\x96 \xF0\x9F\x98\x80</t>"},
                                             .styles = StylesXml({{164, "h:mm"}}, {0, 14, 164})}),
                               columns, limit));
    ASSERT_FALSE(load.error.has_value()) << load.error->Text();
    std::string text;
    for (auto& chunk : load.chunks) {
      // Each chunk gets a fresh writer on the same text and a newline after it, so the comparison
      // also shows where one chunk ends.
      platform::json::Writer w(&text);
      chunk.Data.WriteJson(w);
      ASSERT_FALSE(w.error()) << w.error().Text();
      text += '\n';
    }
    const std::string rows[] = {
        R"({"0":"0","1":"1899-12-31T00:00:00Z","10":"10","2":"2","3":"3","4":"4","5":"5","6":"6","7":"7","8":"8","9":"9"})",
        R"({"0":"a \"q\" \\ \t Ж 😀","1":"2024-01-15T12:00:00Z","2":"","3":"x"})",
        R"({"0":"","1":"-1","2":"18:00"})"};
    // Limit 1 sends every row at once and ends with an empty list; limit 10 is never reached, so
    // the one final chunk holds all three.
    EXPECT_EQ(text, limit == 1 ? "[" + rows[0] + "]\n[" + rows[1] + "]\n[" + rows[2] + "]\n[]\n"
                               : "[" + rows[0] + "," + rows[1] + "," + rows[2] + "]\n");
  }
}

TEST(ReadXLSX, FailuresGoToTheErrorQueue) {
  struct Case {
    std::string name;
    std::string bytes;
    std::int64_t limit;
    std::size_t chunks_before;
    std::string want;
  };
  // The first three fail before any row is read, so no chunk precedes the error; in the third the
  // book opens, but its only sheet leads to no part. The last two need limit 1: each good row has
  // then gone out before the walk fails, on a row number going back from 3 to 2 or on XML that
  // breaks off. With a larger limit those rows would be dropped along with the unfinished list.
  const std::vector<Case> cases = {
      {"not a workbook", "PK but not really", 1, 0, "plugin_service pluginService ReadXLSX OpenReader failed: "},
      {"encrypted", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(100, '\0'), 1, 0,
       "plugin_service pluginService ReadXLSX OpenReader failed: xlsx: the file is an OLE"},
      {"no sheet part", platform::xlsx::testing::BuildZip({{"xl/workbook.xml",
                          R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"}}),
       1, 0, "plugin_service pluginService LoadXLSX GetSheetName failed: "},
      {"damaged row after two chunks", BuildMinimal({.sheet_data = kHeader + Rows(2, 3) + "<row r=\"2\"/>"}), 1, 2,
       "plugin_service pluginService LoadXLSX Columns failed: xlsx: reading the sheet failed: row 2"},
      {"malformed XML", BuildMinimal({.sheet_data = kHeader + Rows(2, 2) + "<row><c>"}), 1, 1,
       "plugin_service pluginService LoadXLSX Columns failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto load = RunLoad(Params(c.bytes, {}, c.limit));
    // Fatal, because the next check reads the error.
    ASSERT_TRUE(load.error.has_value());
    EXPECT_THAT(load.error->Text(), StartsWith(c.want));
    EXPECT_EQ(load.chunks.size(), c.chunks_before);
  }
}

TEST(ReadXLSX, EndsQuietlyWhenTheContextEnds) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  ResParams res{std::make_shared<platform::Channel<pc::DataChunk>>(),
                std::make_shared<platform::Channel<platform::Error>>()};
  std::jthread task([&, ctx = ctx] {
    // Limit 1 over 99 rows leaves plenty still to send when the context ends after the first
    // chunk.
    ReadXLSX(ctx, Params(BuildMinimal({.sheet_data = kHeader + Rows(2, 100)}), {}, 1), res);
    res.DataChan->Close();
    res.ErrorChan->Close();
  });
  // A context apart from the cancelled one, so the receive at the end still reports what the queue
  // holds.
  const auto wait = platform::Background();
  // Waiting for a first chunk makes sure that the cancel strikes a load already sending rows, not
  // one still opening the book.
  ASSERT_TRUE(res.DataChan->Receive(wait).value().has_value());
  cancel();
  // Once joined, the task has closed both queues, so the receive below cannot block and comes back
  // empty if no error was queued.
  task.join();
  // The task ended without a further chunk being taken or an error queued.
  EXPECT_FALSE(res.ErrorChan->Receive(wait).value().has_value());
}

}  // namespace
}  // namespace plugin_service
