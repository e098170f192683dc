#include "platform/xlsx/workbook.h"

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>

#include "platform/xlsx/cell_ref.h"
#include "platform/xlsx/internal/zip_archive.h"
#include "platform/xlsx/testing/zip_builder.h"

namespace platform::xlsx {
namespace {

const Context kCtx = Background();

using testing::BuildMinimal;
using testing::BuildZip;
using testing::MinimalBook;
using testing::StylesXml;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Walked {
  std::int64_t number;
  std::vector<std::string> raw;
  std::vector<std::string> formatted;
};

// Every row of the first sheet, raw and formatted.
Result<std::vector<Walked>> WalkFirstSheet(std::string_view bytes, Options options = {}) {
  TRY_ASSIGN(auto book, Workbook::Open(kCtx, bytes, options), "open");
  if (book->SheetNames().empty()) return std::vector<Walked>{};
  TRY_ASSIGN(auto rows, book->OpenRows(kCtx, book->SheetNames().front()), "rows");
  std::vector<Walked> out;
  for (;;) {
    TRY_ASSIGN(bool more, rows->Next(kCtx), "next");
    if (!more) break;
    Walked w{rows->row_number(), {}, {}};
    for (const Cell& c : rows->cells()) {
      w.raw.push_back(c.value);
      w.formatted.push_back(book->FormattedValue(c));
    }
    out.push_back(std::move(w));
  }
  return out;
}

TEST(Workbook, MinimalWriterCellKindsGapsAndRowNumbers) {
  MinimalBook book;
  book.shared_strings = {"<t>name</t>",
                         "<r><rPr><b/></rPr><t>rich </t></r><r><t xml:space=\"preserve\">text</t></r>"
                         "<rPh sb=\"0\" eb=\"1\"><t>PHONETIC</t></rPh>",
                         "<t>line_x000D_break</t>"};
  book.styles = StylesXml({{164, "dd.mm.yyyy"}}, {0, 164, 14, 2, -1});
  book.sheet_data =
      // Row 1: shared strings, a gap at B, an inline string with a run.
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>1</v></c>)"
      R"(<c r="D1" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c></row>)"
      // Rows 2 and 3 absent; row 4: numbers with styles, a boolean, an error, a formula.
      R"(<row r="4"><c r="A4" s="1"><v>45306</v></c><c r="B4" s="2"><v>45306.5</v></c>)"
      R"(<c r="C4" s="3"><v>1234.5678</v></c><c r="D4" t="b"><v>1</v></c>)"
      R"(<c r="E4" t="e"><v>#DIV/0!</v></c><c r="F4" t="str"><f>A1&amp;"x"</f><v>namex</v></c>)"
      R"(<c r="G4" s="4"><f>1+1</f><v>2</v></c></row>)"
      // Row 5 without r; its cells without r continue from the last position.
      R"(<row><c t="s"><v>2</v></c><c><v>7</v></c><c r="E5"><v>8</v></c><c><v>9</v></c></row>)";
  auto rows = WalkFirstSheet(BuildMinimal(book));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0].number, 1);
  EXPECT_THAT((*rows)[0].raw, ElementsAre("name", "", "rich text", "inline"));
  EXPECT_EQ((*rows)[1].number, 2);
  EXPECT_THAT((*rows)[1].raw, IsEmpty());
  EXPECT_THAT((*rows)[2].raw, IsEmpty());
  EXPECT_EQ((*rows)[3].number, 4);
  EXPECT_THAT((*rows)[3].raw, ElementsAre("45306", "45306.5", "1234.5678", "1", "#DIV/0!", "namex", "2"));
  EXPECT_THAT((*rows)[3].formatted,
              ElementsAre("15.01.2024", "01-15-24", "1234.57", "TRUE", "#DIV/0!", "namex", "2"));
  EXPECT_EQ((*rows)[4].number, 5);
  EXPECT_THAT((*rows)[4].raw, ElementsAre("line\rbreak", "7", "", "", "8", "9"));
}

// Shaped like an office suite's output: content types, package
// relationships with absolute targets, prefixed elements, a shared formula,
// a second sheet that comes first in the zip, column and row styles.
TEST(Workbook, OfficeSuiteShapedPackage) {
  const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string pkg_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string other_sheet =
      "<x:worksheet xmlns:x=\"" + main_ns + "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\" t=\"inlineStr\">"
      "<x:is><x:t>second</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>";
  const std::string first_sheet =
      "<x:worksheet xmlns:x=\"" + main_ns + "\" xmlns:r=\"" + rel_ns + "\">"
      "<x:dimension ref=\"A1:C3\"/><x:sheetViews><x:sheetView workbookViewId=\"0\"/></x:sheetViews>"
      "<x:cols><x:col min=\"3\" max=\"5\" width=\"12\" style=\"1\" customWidth=\"1\"/></x:cols>"
      "<x:sheetData>"
      "<x:row r=\"1\" spans=\"1:3\"><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c><x:c r=\"B1\" t=\"s\"><x:v>1</x:v></x:c></x:row>"
      "<x:row r=\"2\" s=\"2\" customFormat=\"1\"><x:c r=\"A2\"><x:f t=\"shared\" ref=\"A2:A3\" si=\"0\">B2*2</x:f><x:v>4</x:v></x:c>"
      "<x:c r=\"B2\"><x:v>2</x:v></x:c><x:c r=\"C2\"><x:v>0.5</x:v></x:c></x:row>"
      "<x:row r=\"3\"><x:c r=\"A3\"><x:f t=\"shared\" si=\"0\"/><x:v>6</x:v></x:c><x:c r=\"B3\" s=\"0\"><x:v>3</x:v></x:c></x:row>"
      "</x:sheetData><x:pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
      "</x:worksheet>";
  const std::string bytes = BuildZip({
      {"xl/worksheets/sheet2.xml", other_sheet},
      {"[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
      {"_rels/.rels", "<Relationships xmlns=\"" + pkg_ns + "\"><Relationship Id=\"rId1\" Type=\"" + rel_ns +
                          "/officeDocument\" Target=\"/xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       "<x:workbook xmlns:x=\"" + main_ns + "\" xmlns:r=\"" + rel_ns + "\"><x:workbookPr/><x:sheets>"
       "<x:sheet name=\"Data\" sheetId=\"7\" r:id=\"rId7\"/><x:sheet name=\"Other\" sheetId=\"2\" r:id=\"rId2\"/>"
       "</x:sheets></x:workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"" + pkg_ns + "\">"
       "<Relationship Id=\"rId2\" Type=\"" + rel_ns + "/worksheet\" Target=\"/xl/worksheets/sheet2.xml\"/>"
       "<Relationship Id=\"rId7\" Type=\"" + rel_ns + "/worksheet\" Target=\"worksheets/../worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId8\" Type=\"" + rel_ns + "/sharedStrings\" Target=\"strings.xml\"/>"
       "<Relationship Id=\"rId9\" Type=\"" + rel_ns + "/styles\" Target=\"theStyles.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", first_sheet},
      {"xl/strings.xml", "<x:sst xmlns:x=\"" + main_ns + "\" count=\"2\" uniqueCount=\"2\"><x:si><x:t>a</x:t></x:si>"
                         "<x:si><x:t>b</x:t></x:si></x:sst>"},
      {"xl/theStyles.xml", StylesXml({{165, "h:mm"}, {166, "0.0"}}, {0, 165, 166})},
  });
  auto book = Workbook::Open(kCtx, bytes);
  ASSERT_TRUE(book.has_value()) << book.error().Text();
  EXPECT_THAT((*book)->SheetNames(), ElementsAre("Data", "Other"));
  auto rows = (*book)->OpenRows(kCtx, "Data");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  auto& walk = **rows;
  ASSERT_TRUE(walk.Next(kCtx).value());
  EXPECT_EQ(walk.cells()[1].value, "b");
  ASSERT_TRUE(walk.Next(kCtx).value());
  ASSERT_EQ(walk.cells().size(), 3u);
  EXPECT_EQ(walk.cells()[0].value, "4");
  // Cell style 0: the row's style (2) governs; past the row's style, the column range's.
  EXPECT_EQ(walk.EffectiveStyle(1), 2u);
  EXPECT_EQ(walk.EffectiveStyle(3), 2u);
  ASSERT_TRUE(walk.Next(kCtx).value());
  EXPECT_EQ(walk.cells()[0].value, "6");
  EXPECT_EQ(walk.EffectiveStyle(2), 0u);
  EXPECT_EQ(walk.EffectiveStyle(4), 1u);
  EXPECT_FALSE(walk.Next(kCtx).value());
  EXPECT_FALSE(walk.Next(kCtx).value());

  auto other = WalkFirstSheet(bytes);
  ASSERT_TRUE(other.has_value());
  EXPECT_THAT((*other)[0].raw, ElementsAre("a", "b"));
  EXPECT_TRUE(Is((*book)->OpenRows(kCtx, "Missing").error(), ErrNoSheet));
}

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(R7_SOURCE_DIR) + "/platform/xlsx/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Written by a real writer (testdata/make_xlsxwriter_fixture.py).
TEST(Workbook, ReadsXlsxWriterOutput) {
  const std::string bytes = ReadFixture("xlsxwriter.xlsx");
  ASSERT_FALSE(bytes.empty());
  auto rows = WalkFirstSheet(bytes);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_THAT((*rows)[0].raw, ElementsAre("name", "when", "stamp", "clock", "amount", "flag", "formula", "short"));
  EXPECT_THAT((*rows)[1].raw, ElementsAre("Ёжик", "45306", "45306.43090277778", "0.75", "1234.5", "1", "2469", "45306"));
  EXPECT_THAT((*rows)[1].formatted, ElementsAre("Ёжик", "15.01.2024", "2024-01-15 10:20:30", "18:00", "1,234.50",
                                                "TRUE", "2469", "01-15-24"));
  EXPECT_THAT((*rows)[2].raw, IsEmpty());
  EXPECT_THAT((*rows)[3].raw, ElementsAre("plain bold tail", "", "42"));
}

// The same workbook saved again by an office suite: explicit "n" types,
// escaped format codes, a custom "General", built-in 14 turned custom.
TEST(Workbook, ReadsOfficeSuiteOutput) {
  const std::string bytes = ReadFixture("libreoffice.xlsx");
  ASSERT_FALSE(bytes.empty());
  auto rows = WalkFirstSheet(bytes);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_THAT((*rows)[1].raw, ElementsAre("Ёжик", "45306", "45306.4309027778", "0.75", "1234.5", "1", "2469", "45306"));
  EXPECT_THAT((*rows)[1].formatted, ElementsAre("Ёжик", "15.01.2024", "2024-01-15 10:20:30", "18:00", "1,234.50",
                                                "TRUE", "2469", "1/15/2024"));
  EXPECT_THAT((*rows)[3].raw, ElementsAre("plain bold tail", "", "42"));
}

TEST(Workbook, EmptyAndSheetlessWorkbooks) {
  auto rows = WalkFirstSheet(BuildMinimal({}));
  ASSERT_TRUE(rows.has_value());
  EXPECT_THAT(*rows, IsEmpty());
  auto book = Workbook::Open(kCtx, BuildZip({{"xl/workbook.xml", "<workbook><sheets/></workbook>"}}));
  ASSERT_TRUE(book.has_value());
  EXPECT_THAT((*book)->SheetNames(), IsEmpty());
}

std::string Bomb(std::size_t bytes) {
  std::string data;
  data.reserve(bytes);
  while (data.size() < bytes) data += "<row><c><v>1</v></c></row>";
  return data;
}

TEST(Workbook, HostileInputFailsClearly) {
  const std::string good = BuildMinimal({.sheet_data = R"(<row r="1"><c r="A1"><v>1</v></c></row>)"});
  std::string damaged = good;
  // Flip bytes inside the deflated sheet data (after the local header).
  const auto at = damaged.find("worksheets/sheet1.xml");
  for (std::size_t i = at + 30; i < at + 40; ++i) damaged[i] = static_cast<char>(~damaged[i]);

  const std::string doctype =
      R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;">]>)";
  struct Case {
    std::string name;
    std::string bytes;
    Options options;
    std::string want;  // a piece of the error text
  };
  const std::vector<Case> cases = {
      {"not a zip", "hello, world", {}, "not a readable zip archive"},
      {"empty", "", {}, "no xl/workbook.xml"},
      {"truncated", good.substr(0, good.size() / 2), {}, "not a readable zip archive"},
      {"no workbook", BuildZip({{"hello.txt", "hi"}}), {}, "no xl/workbook.xml"},
      {"encrypted", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(512, '\0'), {}, "password-protected"},
      {"damaged sheet", damaged, {}, "damaged"},
      {"malformed workbook", BuildZip({{"xl/workbook.xml", "<workbook><sheets>"}}), {}, "malformed XML"},
      {"malformed sheet", BuildMinimal({.sheet_data = "<row><c><v>1</c></row>"}), {}, "malformed XML"},
      {"entity expansion", BuildZip({{"xl/workbook.xml", doctype + "<workbook>&lol2;</workbook>"}}), {}, "document type"},
      {"external entity",
       BuildMinimal({.shared_strings = {"<t>x</t>"}}).empty() ? "" :
       BuildZip({{"xl/workbook.xml",
                  R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY x SYSTEM "file:///etc/passwd">]><workbook>&x;</workbook>)"}}),
       {}, "document type"},
      {"zip bomb sheet", BuildMinimal({.sheet_data = Bomb(1 << 20)}), {.max_sheet_bytes = 64 << 10}, "beyond"},
      {"zip bomb strings", BuildMinimal({.shared_strings = {"<t>" + std::string(1 << 20, 'a') + "</t>"}}),
       {.max_part_bytes = 64 << 10}, "beyond"},
      {"column beyond XFD", BuildMinimal({.sheet_data = R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)"}), {}, "XFE1"},
      {"row beyond 1048576", BuildMinimal({.sheet_data = R"(<row r="1048577"><c><v>1</v></c></row>)"}), {}, "1048577"},
      {"cells beyond XFD", BuildMinimal({.sheet_data = "<row>" + [] {
                                           std::string cells;
                                           for (int i = 0; i < 16385; ++i) cells += "<c><v>1</v></c>";
                                           return cells;
                                         }() + "</row>"}),
       {}, "beyond column XFD"},
      {"rows out of order", BuildMinimal({.sheet_data = R"(<row r="3"/><row r="2"/>)"}), {}, "out of order"},
      {"shared string index", BuildMinimal({.sheet_data = R"(<row><c t="s"><v>5</v></c></row>)",
                                            .shared_strings = {"<t>only</t>"}}),
       {}, "shared string"},
      {"sheet part missing", BuildZip({{"xl/workbook.xml",
                                        R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"}}),
       {}, "no part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = WalkFirstSheet(c.bytes, c.options);
    ASSERT_FALSE(rows.has_value());
    EXPECT_THAT(rows.error().Text(), HasSubstr(c.want));
  }
  EXPECT_TRUE(Is(Workbook::Open(kCtx, cases[4].bytes).error(), ErrEncrypted));
  EXPECT_TRUE(Is(Workbook::Open(kCtx, cases[3].bytes).error(), ErrNoWorkbook));
}

// A workbook of one sheet "S" whose part is xml, with the shared strings
// part strings (by default one string, "s").
std::string BookWithSheet(const std::string& xml, const std::string& strings = "<sst><si><t>s</t></si></sst>") {
  return BuildZip({{"xl/workbook.xml",
                    R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
                   {"xl/_rels/workbook.xml.rels",
                    R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="s.xml"/>)"
                    R"(<Relationship Id="rId2" Type="t/sharedStrings" Target="ss.xml"/></Relationships>)"},
                   {"xl/ss.xml", strings},
                   {"xl/s.xml", xml}});
}

// The general form of sheet (whose texts hold no ">"): a space before each
// ">" and "/>", which the scanner's fast paths leave to its general path.
std::string Spaced(const std::string& sheet) {
  std::string out;
  for (std::size_t i = 0; i < sheet.size(); ++i) {
    if (sheet[i] == '>') out += sheet[i - 1] == '/' ? "" : " ";
    if (sheet[i] == '/' && i + 1 < sheet.size() && sheet[i + 1] == '>') out += ' ';
    out += sheet[i];
  }
  return out;
}

// The rows of the first sheet of book as "number:[raw][raw]" lines, or
// "error: " and the failure's text without its byte position.
std::string Outcome(const std::string& book, const Options& options) {
  auto rows = WalkFirstSheet(book, options);
  std::string out;
  if (!rows) {
    out = rows.error().Text();
    const auto at = out.find(" at byte ");
    if (at != std::string::npos) out.erase(at, out.find(':', at) - at);
    return "error: " + out;
  }
  for (const auto& row : *rows) {
    out += std::to_string(row.number) + ":";
    for (const auto& v : row.raw) out += "[" + v + "]";
    out += "\n";
  }
  return out;
}

// The same sheet in UTF-8 (read by the scanner) and in other encodings
// (read through expat) gives the same rows: references, CDATA, comments,
// line ends, quoted ">" in attribute values, long texts across buffer ends.
TEST(Workbook, SheetEncodingsAndMarkupAgree) {
  const std::string long_text(600 * 1024, 'x');
  const std::string body =
      "<!-- a comment --><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<sheetData><row r=\"1\" x=\"a>b\"><c r=\"A1\" t=\"inlineStr\"><is><t>a &amp; b &lt;&#x41;&#66;&gt;</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t><![CDATA[<raw> & ]]>tail</t></is></c>"
      "<c r=\"C1\" t=\"str\"><v>line1\r\nline2\rline3</v></c><?pi ignored?></row>"
      "<row r=\"2\"><c t=\"inlineStr\"><is><t>" + long_text + "</t></is></c><c><v>2</v></c></row>"
      "</sheetData></worksheet>";
  std::string utf16 = "\xFF\xFE";
  for (char c : "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body) {
    utf16 += c;
    utf16 += '\0';
  }
  const std::vector<std::pair<std::string, std::string>> sheets = {
      {"utf-8 with declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n" + body},
      {"utf-8 with a byte-order mark", "\xEF\xBB\xBF" + body},
      {"latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body},
      {"utf-16", utf16},
  };
  for (const auto& [name, sheet] : sheets) {
    SCOPED_TRACE(name);
    auto rows = WalkFirstSheet(BookWithSheet(sheet));
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_THAT((*rows)[0].raw, ElementsAre("a & b <AB>", "<raw> & tail", "line1\nline2\nline3"));
    EXPECT_EQ((*rows)[1].raw[0].size(), long_text.size());
    EXPECT_EQ((*rows)[1].raw[1], "2");
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"mismatched", "<worksheet><sheetData><row></sheetData></worksheet>"},
      {"unclosed", "<worksheet><sheetData><row>"},
      {"cut in a tag", "<worksheet><sheetData><row r=\"1"},
      {"unknown entity", "<worksheet><sheetData><row><c t=\"str\"><v>&nbsp;</v></c></row></sheetData></worksheet>"},
      {"text outside the root", "<worksheet/>trailing"},
      {"two roots", "<worksheet/><worksheet/>"},
      {"no root", "   "},
      {"attribute without quotes", "<worksheet><sheetData><row r=1></row></sheetData></worksheet>"},
      {"doctype", "<!DOCTYPE w [<!ENTITY a \"b\">]><worksheet/>"},
  };
  for (const auto& [name, sheet] : bad) {
    SCOPED_TRACE(name);
    auto rows = WalkFirstSheet(BookWithSheet(sheet));
    ASSERT_FALSE(rows.has_value());
    EXPECT_THAT(rows.error().Text(), ::testing::AnyOf(HasSubstr("malformed XML"), HasSubstr("document type")));
  }
}

// The scanner reads plainly written markup on a short path: "<v>value</v>",
// start tags of a name and name="value" attributes, and the end tags of
// values, cells and rows. With a space before each ">", the same sheet takes
// the general path. Both give the same rows, or the same failure (the byte
// position in its text aside).
TEST(Workbook, PlainAndSpacedMarkupAgree) {
  auto spaced = Spaced;
  auto outcome = [](const std::string& sheet, const Options& options) { return Outcome(BookWithSheet(sheet), options); };
  auto sheet = [](const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; };
  const std::string long_value(300 * 1024, '7');  // across the scanner's buffer end
  Options shallow;
  shallow.max_depth = 4;  // worksheet, sheetData, row, c: a <v> is one too deep
  Options short_rows;
  short_rows.max_row_bytes = 5;
  struct Case {
    std::string name;
    std::string sheet;
    Options options;
    std::string want;  // the outcome's start
  };
  const std::vector<Case> cases = {
      {"values, gaps, a shared string and an empty value",
       sheet(R"(<row r="1"><c r="A1"><v>1.5</v></c><c r="C1" t="s"><v>0</v></c><c><v></v></c></row>)"
             R"(<row r="3"><c t="str"><v>x</v></c></row>)"),
       {}, "1:[1.5][][s][]\n2:\n3:[x]\n"},
      {"references and carriage returns", sheet(R"(<row><c t="str"><v>a&amp;b</v></c><c t="str"><v>x)"
                                                 "\r\ny</v></c></row>"),
       {}, "1:[a&b][x\ny]\n"},
      {"a prefixed sheet", R"(<x:worksheet xmlns:x="u"><x:sheetData><x:row><x:c><x:v>4</x:v></x:c></x:row>)"
                           R"(</x:sheetData></x:worksheet>)",
       {}, "1:[4]\n"},
      {"a value across the buffer end", sheet("<row><c><v>" + long_value + "</v></c><c><v>2</v></c></row>"), {},
       "1:[" + long_value + "][2]\n"},
      {"a value in a value", sheet("<row><c><v><v>1</v></v></c></row>"), {}, "1:[1]\n"},
      {"a value outside a cell", sheet("<row><v>1</v><c><v>2</v></c></row>"), {}, "1:[2]\n"},
      {"a cell closed inside its value", sheet("<row><c><v>1</c></v></row>"), {}, "error: "},
      {"a row closed inside a cell", sheet("<row><c><v>1</v></row></c>"), {}, "error: "},
      {"a shared string beyond the list", sheet(R"(<row><c t="s"><v>3</v></c></row>)"), {}, "error: "},
      {"a value one level too deep", sheet("<row><c><v>1</v></c></row>"), shallow, "error: "},
      {"a row over its byte limit", sheet("<row><c><v>123</v></c><c><v>456</v></c></row>"), short_rows,
       "error: "},
      {"empty elements, quotes and references in attributes",
       sheet(R"(<row r="2" spans="1:2"/><row r='4'><c r="B4"/><c r="C4" t='str'><v>q</v></c></row>)"
             R"(<row r="5" x="&amp;"><c r="A5" t="str"><v>r</v></c></row>)"),
       {}, "1:\n2:\n3:\n4:[][][q]\n5:[r]\n"},
      {"cells with attributes: a formula, references and an empty value",
       sheet(R"(<row><c r="A1" s="0"><f>1+1</f><v>2</v></c><c r="B1" t="str"><v>a&lt;b</v></c>)"
             R"(<c r="C1"><v></v></c><c r="D1" t="str"><v>z</v></c></row>)"),
       {}, "1:[2][a<b][][z]\n"},
      {"a cell with attributes closed inside its value", sheet(R"(<row><c r="A1"><v>1</c></v></row>)"), {},
       "error: "},
      {"a cell with attributes one level too deep", sheet(R"(<row><c r="A1"><v>1</v></c></row>)"), shallow,
       "error: "},
      {"cells with attributes over the row's byte limit",
       sheet(R"(<row><c r="A1"><v>123</v></c><c r="B1"><v>456</v></c></row>)"), short_rows, "error: "},
      {"content after the root", "<worksheet/><worksheet/>", {}, "error: "},
      {"a row number out of order", sheet(R"(<row r="2"/><row r="1"/>)"), {}, "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = outcome(c.sheet, c.options);
    EXPECT_THAT(plain, ::testing::StartsWith(c.want));
    EXPECT_EQ(plain, outcome(spaced(c.sheet), c.options));
  }
}

// The scanner looks up the shared strings of plainly written cells at the
// row's end; the general path looks each up at its cell. Both give the same
// rows and, near and past the row's byte limit, the same first failure.
TEST(Workbook, SharedStringsLookedUpAtTheRowsEndAgree) {
  // Strings 0 to 3: "a", 10 "b", 40 "c", "" (the longest: 40 bytes).
  const std::string strings = "<sst><si><t>a</t></si><si><t>" + std::string(10, 'b') + "</t></si><si><t>" +
                              std::string(40, 'c') + "</t></si><si><t></t></si></sst>";
  auto sheet = [](const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; };
  auto cell = [](const std::string& ref, const std::string& value, const char* type = "s") {
    return "<c r=\"" + ref + "\" t=\"" + type + "\"><v>" + value + "</v></c>";
  };
  const std::string b(10, 'b'), c(40, 'c');
  // Three cells of the 40-byte string: 120 bytes. The first two are looked
  // up at the row's end while the bound (row bytes + 40 per cell) allows,
  // the third at once, after the first two are counted exactly.
  const std::string three = cell("A1", "2") + cell("B1", "2") + cell("C1", "2");
  auto row = [](const std::string& cells) { return "<row r=\"1\">" + cells + "</row>"; };
  const std::string too_long = "error: next: xlsx: reading the sheet failed: xlsx: the cells of row 1 hold more than 119";
  struct Case {
    std::string name;
    std::string sheet;
    std::uint64_t max_row_bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"strings of every length, an empty one and a gap",
       sheet(row(cell("A1", "2") + cell("C1", "3") + cell("D1", "0")) + "<row r=\"2\">" + cell("B2", "1") + "</row>"),
       64u << 20, "1:[" + c + "][][][a]\n2:[][" + b + "]\n"},
      {"a row at its limit", sheet(row(three)), 120, "1:[" + c + "][" + c + "][" + c + "]\n"},
      {"a row one byte past its limit", sheet(row(three)), 119, too_long},
      {"a cell written twice keeps its second value",
       sheet(row(cell("A1", "2") + cell("A1", "1") + cell("B1", "0") + cell("B1", "7", "n") + cell("C1", "1") +
                 cell("C1", "x", "str") + cell("C1", "0"))),
       64u << 20, "1:[" + b + "][7][a]\n"},
      {"past the limit before a bad index", sheet(row(three + cell("D1", "9"))), 119, too_long},
      {"past the limit before malformed markup", sheet(row(three + "<c></v>")), 119, too_long},
      {"a bad index", sheet(row(cell("A1", "2") + cell("B1", "9"))), 64u << 20,
       "error: next: xlsx: reading the sheet failed: a cell in row 1 names shared string \"9\" of 4"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Options options{.max_row_bytes = k.max_row_bytes};
    const std::string plain = Outcome(BookWithSheet(k.sheet, strings), options);
    EXPECT_THAT(plain, ::testing::StartsWith(k.want));
    EXPECT_EQ(plain, Outcome(BookWithSheet(Spaced(k.sheet), strings), options));
  }
}

// Values and attribute values of every length up to 40 bytes, plain or with
// a reference or a carriage return at every place (the scanner reads plain
// runs 16 bytes at a time), read alike by the scanner's fast and general
// paths.
TEST(Workbook, PlainRunsOfEveryLengthAgree) {
  std::string rows;
  std::int64_t number = 0;
  auto add_row = [&](const std::string& value, const std::string& attr) {
    ++number;
    const std::string n = std::to_string(number);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" x=\"" + attr + "\" t=\"str\"><v>" + value + "</v></c><c><v>" +
            value + "</v></c></row>";
  };
  for (std::size_t len = 0; len <= 40; ++len) {
    const std::string plain(len, '7');
    add_row(plain, plain);
    for (std::size_t at = 0; at < len; ++at) {
      std::string amp = plain, cr = plain;
      amp.replace(at, 1, "&amp;");
      cr[at] = '\r';
      add_row(amp, amp);
      add_row(cr, plain);
    }
  }
  const std::string sheet = "<worksheet><sheetData>" + rows + "</sheetData></worksheet>";
  const std::string plain = Outcome(BookWithSheet(sheet), {});
  ASSERT_EQ(plain.rfind("1:[][]\n2:[7][7]\n", 0), 0u) << plain.substr(0, 200);
  EXPECT_EQ(plain.find("error"), std::string::npos);
  EXPECT_EQ(plain, Outcome(BookWithSheet(Spaced(sheet)), {}));
}

// Every cut and many single-byte changes of a sheet end in rows or in an
// error, never in a crash or a hang (the sanitizer build runs this too).
TEST(Workbook, DamagedSheetXmlNeverCrashes) {
  const std::string sheet =
      "<?xml version=\"1.0\"?><worksheet><cols><col min=\"1\" max=\"2\" style=\"1\"/></cols><sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>a&amp;b</t></is></c></row>"
      "<row r=\"3\" s=\"1\"><c r=\"C3\"><f>1+1</f><v>2</v></c><c t=\"b\"><v>1</v></c>"
      "<c><v><![CDATA[x]]></v></c><!-- c --></row></sheetData></worksheet>";
  std::uint32_t seed = 7;
  auto next = [&seed] { return seed = seed * 1664525 + 1013904223; };
  std::vector<std::string> variants;
  for (std::size_t cut = 0; cut < sheet.size(); cut += 3) variants.push_back(sheet.substr(0, cut));
  const std::string_view noise = "<>&;\"'/=![]-x0 \xC3";
  for (int i = 0; i < 300; ++i) {
    std::string v = sheet;
    v[next() % v.size()] = noise[next() % noise.size()];
    variants.push_back(std::move(v));
  }
  int failed = 0;
  for (const auto& v : variants) failed += WalkFirstSheet(BookWithSheet(v)).has_value() ? 0 : 1;
  // Most variants are broken; the intact one reads.
  EXPECT_GT(failed, 100);
  auto intact = WalkFirstSheet(BookWithSheet(sheet));
  ASSERT_TRUE(intact.has_value()) << intact.error().Text();
  ASSERT_EQ(intact->size(), 3u);
  EXPECT_THAT((*intact)[2].raw, ElementsAre("", "", "2", "1", "x"));
}

TEST(Workbook, StreamsManyRowsWithBoundedRowBuffers) {
  // 200,000 rows and a shared-strings table of 200,000 entries read one row
  // at a time.
  constexpr int kRows = 200000;
  std::string data;
  std::vector<std::string> strings;
  strings.reserve(kRows);
  for (int i = 1; i <= kRows; ++i) {
    data += "<row r=\"" + std::to_string(i) + "\"><c t=\"s\"><v>" + std::to_string(i - 1) +
            "</v></c><c><v>" + std::to_string(i) + "</v></c></row>";
    strings.push_back("<t>s" + std::to_string(i) + "</t>");
  }
  const std::string bytes = BuildMinimal({.sheet_data = data, .shared_strings = strings});
  auto book = Workbook::Open(kCtx, bytes);
  ASSERT_TRUE(book.has_value());
  auto rows = (*book)->OpenRows(kCtx, "Sheet1");
  ASSERT_TRUE(rows.has_value());
  std::int64_t n = 0;
  while ((*rows)->Next(kCtx).value()) {
    ++n;
    ASSERT_EQ((*rows)->cells().size(), 2u);
    ASSERT_EQ((*rows)->cells()[0].value, "s" + std::to_string(n));
  }
  EXPECT_EQ(n, kRows);
}

// A plainly written value of the current row is read where it lies in the
// reader's buffer. Rows of 16,384 cells (about 0.5 MB each) make the buffer
// refill in the middle of rows: every value must read right during the walk,
// and copies of the cells must keep their texts after the walk has moved on
// (the sanitizer build catches a text left pointing at moved bytes).
TEST(Workbook, ValuesReadInPlaceSurviveRefillsAndCopies) {
  constexpr std::int64_t kRows = 3;
  auto value = [](std::int64_t row, std::int64_t column) { return std::to_string(row * 1'000'000 + column); };
  std::string data;
  for (std::int64_t r = 1; r <= kRows; ++r) {
    data += "<row r=\"" + std::to_string(r) + "\">";
    for (std::int64_t c = 1; c <= kMaxColumns; ++c) {
      // Every seventh value is a formula's text, also read in place; every
      // eleventh has a reference and takes the general path.
      const char* type = c % 7 == 0 ? "str" : "n";
      data += std::string("<c t=\"") + type + "\"><v>" + value(r, c) + (c % 11 == 0 ? "&#48;" : "") + "</v></c>";
    }
    data += "</row>";
  }
  const std::string bytes = BuildMinimal({.sheet_data = data});
  auto book = Workbook::Open(kCtx, bytes);
  ASSERT_TRUE(book.has_value()) << book.error().Text();
  auto rows = (*book)->OpenRows(kCtx, "Sheet1");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::vector<std::vector<Cell>> copies;
  auto want = [&](std::int64_t r, std::int64_t c) { return value(r, c) + (c % 11 == 0 ? "0" : ""); };
  for (std::int64_t r = 1; r <= kRows; ++r) {
    ASSERT_TRUE((*rows)->Next(kCtx).value());
    const auto cells = (*rows)->cells();
    ASSERT_EQ(cells.size(), static_cast<std::size_t>(kMaxColumns));
    for (std::int64_t c = 1; c <= kMaxColumns; ++c) ASSERT_EQ(cells[c - 1].value, want(r, c)) << r << " " << c;
    copies.emplace_back(cells.begin(), cells.end());
    Cell assigned;
    assigned = cells[0];
    copies.back()[1] = assigned;
  }
  EXPECT_FALSE((*rows)->Next(kCtx).value());
  rows->reset();
  for (std::int64_t r = 1; r <= kRows; ++r) {
    const auto& row = copies[static_cast<std::size_t>(r - 1)];
    EXPECT_EQ(row[1].value, want(r, 1));
    for (std::int64_t c = 3; c <= kMaxColumns; ++c) ASSERT_EQ(row[c - 1].value, want(r, c)) << r << " " << c;
  }
}

// Attribute values with character references are decoded into storage that
// later values of the same tag grow; every value must still read right (the
// sanitizer build catches a view left pointing at moved storage).
TEST(Workbook, AttributeValuesWithReferencesStayIntact) {
  const std::string long_ref = "&#65;" + std::string(100, 'x');
  auto rows = WalkFirstSheet(BuildMinimal(
      {.sheet_data = R"(<row r="&#49;"><c r="B&#49;" s="&#49;" t="&#110;" a="&#50;" b=")" + long_ref +
                     R"(" c="&#51;"><v>5</v></c></row>)",
       .styles = StylesXml({{164, "0.00"}}, {0, 164})}));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].number, 1);
  EXPECT_THAT((*rows)[0].raw, ElementsAre("", "5"));
  // s="&#49;" is style 1 (0.00); t="&#110;" is "n".
  EXPECT_THAT((*rows)[0].formatted, ElementsAre("", "5.00"));

  const std::string bytes = BuildMinimal({.sheet_data = R"(<row><c r="A&#49;" s="&#48;" t="&#110;"><v>1</v></c></row>)"});
  auto book = Workbook::Open(kCtx, bytes);
  ASSERT_TRUE(book.has_value());
  auto walk = (*book)->OpenRows(kCtx, "Sheet1");
  ASSERT_TRUE(walk.has_value());
  ASSERT_TRUE((*walk)->Next(kCtx).value());
  ASSERT_EQ((*walk)->cells().size(), 1u);
  EXPECT_EQ((*walk)->cells()[0].type, CellType::kNumber);
}

// The type attribute as written: "n" and no attribute are told apart, and
// both format as numbers.
TEST(Workbook, CellTypeSaysWhetherTheTypeWasWritten) {
  const std::string bytes = BuildMinimal({.sheet_data = R"(<row><c t="n" s="1"><v>0.5</v></c>)"
                                                        R"(<c s="1"><v>0.5</v></c><c t="x"><v>2</v></c></row>)",
                                          .styles = StylesXml({{164, "0.00"}}, {0, 164})});
  auto book = Workbook::Open(kCtx, bytes);
  ASSERT_TRUE(book.has_value());
  auto rows = (*book)->OpenRows(kCtx, "Sheet1");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE((*rows)->Next(kCtx).value());
  const auto cells = (*rows)->cells();
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].type, CellType::kNumber);
  EXPECT_EQ(cells[1].type, CellType::kUntyped);
  EXPECT_EQ(cells[2].type, CellType::kUntyped);
  EXPECT_EQ((*book)->FormattedValue(cells[0]), "0.50");
  EXPECT_EQ((*book)->FormattedValue(cells[1]), "0.50");
}

// Zip entries: stored and deflated only; sizes that cannot be right fail
// when the entry is opened, never crash.
TEST(Workbook, OnlyStoredAndDeflatedEntriesWithSaneSizes) {
  const std::string workbook = "<workbook><sheets/></workbook>";
  const std::string stored = BuildZip({{"xl/workbook.xml", workbook}}, /*store=*/true);
  ASSERT_TRUE(Workbook::Open(kCtx, stored).has_value());
  ASSERT_TRUE(Workbook::Open(kCtx, BuildZip({{"xl/workbook.xml", workbook}})).has_value());
  // Little-endian fields of the local header (at 0) and of the central
  // directory header.
  auto patch = [&stored](std::size_t local_off, std::size_t central_off, std::uint32_t value, int width) {
    std::string z = stored;
    const std::size_t central = z.find("PK\x01\x02");
    for (int i = 0; i < width; ++i) {
      const char byte = static_cast<char>((value >> (8 * i)) & 0xFF);
      if (local_off != std::string::npos) z[local_off + i] = byte;
      z[central + central_off + i] = byte;
    }
    return z;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"shrunk", patch(8, 10, 1, 2), "compression method 1"},
      {"bzip2", patch(8, 10, 12, 2), "compression method 12"},
      {"lzma", patch(8, 10, 14, 2), "compression method 14"},
      {"zstd", patch(8, 10, 93, 2), "compression method 93"},
      {"aes marker without its record", patch(8, 10, 99, 2), "not a readable zip archive"},
      {"compressed size past the archive", patch(18, 20, 0x7FFFFFF0u, 4), "size"},
      {"stored sizes that differ", patch(std::string::npos, 24, 5, 4), "size"},
      {"huge inflated size", patch(22, 24, 0xFFFFFFF0u, 4), "size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = Workbook::Open(kCtx, c.bytes);
    ASSERT_FALSE(book.has_value());
    EXPECT_THAT(book.error().Text(), HasSubstr(c.want));
  }
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each limit of the workbook's budget ends the read with a LimitExceeded failure
// and a message naming it, as soon as the limit is passed.
TEST(Workbook, BudgetLimitsFailClearly) {
  // One 16 MiB shared string named by 1,000 cells of row 2: the row's cell
  // texts pass the row limit after a few cells instead of growing to 16 GB.
  const std::string huge(16u << 20, 'a');
  const std::string huge_refs = R"(<row r="1"><c><v>1</v></c></row><row r="2">)" + Repeat(R"(<c t="s"><v>0</v></c>)", 1000) + "</row>";
  std::vector<std::pair<std::string, std::string>> many_files;
  for (int i = 0; i < 101; ++i) many_files.emplace_back("f" + std::to_string(i), "x");
  many_files.emplace_back("xl/workbook.xml", "<workbook><sheets/></workbook>");
  // An end record that declares 60,000 entries (and nothing else): refused
  // from the count alone, before the directory is read.
  std::string declared(22, '\0');
  declared.replace(0, 4, "PK\x05\x06");
  declared[8] = declared[10] = static_cast<char>(60000 & 0xFF);
  declared[9] = declared[11] = static_cast<char>(60000 >> 8);
  const std::string latin1_deep = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><worksheet>" + Repeat("<x>", 1000);
  struct Case {
    std::string name;
    std::string bytes;
    Options options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one long shared string in every cell of a row",
       BuildMinimal({.sheet_data = huge_refs, .shared_strings = {"<t>" + huge + "</t>"}}),
       {.max_ratio = 1u << 20},
       "the cells of row 2 hold more than 67108864 bytes"},
      {"row bytes", BuildMinimal({.sheet_data = "<row>" + Repeat("<c t=\"inlineStr\"><is><t>abcdefghij</t></is></c>", 20) + "</row>"}),
       {.max_row_bytes = 100}, "the cells of row 1 hold more than 100 bytes"},
      {"nesting in workbook.xml", BuildZip({{"xl/workbook.xml", "<workbook>" + Repeat("<a>", 10'000'000)}}), {},
       "nest deeper than 256"},
      {"nesting in styles.xml",
       BuildMinimal({.sheet_data = "<row><c><v>1</v></c></row>", .styles = "<styleSheet>" + Repeat("<a>", 10'000'000)}),
       {}, "nest deeper than 256"},
      {"nesting in a sheet", BuildMinimal({.sheet_data = "", .sheet_prefix = Repeat("<x>", 1000)}), {},
       "nest deeper than 256"},
      {"nesting in a sheet read by expat", BookWithSheet(latin1_deep), {}, "nest deeper than 256"},
      {"empty shared strings", BuildMinimal({.shared_strings = std::vector<std::string>(1001, "")}),
       {.max_shared_strings = 1000}, "more than 1000 shared strings"},
      {"shared string bytes", BuildMinimal({.shared_strings = std::vector<std::string>(20, "<t>0123456789</t>")}),
       {.max_shared_string_bytes = 100}, "more than 100 bytes of text"},
      {"zip entries", BuildZip(many_files), {.max_entries = 100}, "102 entries"},
      {"zip entries declared", declared, {}, "60000 entries"},
      {"compression ratio", BuildMinimal({.sheet_data = Bomb(4u << 20)}), {.max_ratio = 50, .ratio_min_bytes = 1u << 20},
       "more than 50 times its compressed size"},
      {"total inflated", BuildMinimal({.sheet_data = Bomb(1u << 20)}), {.max_total_bytes = 512u << 10},
       "beyond 524288 bytes in all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = WalkFirstSheet(c.bytes, c.options);
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(As<LimitExceeded>(rows.error()), nullptr) << rows.error().Text();
    EXPECT_EQ(rows.error().Innermost().Text().rfind("xlsx: ", 0), 0u) << rows.error().Text();
    EXPECT_THAT(rows.error().Text(), HasSubstr(c.want));
  }
  // The same workbooks read under roomier limits.
  auto roomy = WalkFirstSheet(cases[1].bytes);
  ASSERT_TRUE(roomy.has_value());
  EXPECT_EQ((*roomy)[0].raw.size(), 20u);
}

// Styles of 200,000 cell formats and as many custom formats load in linear
// time: each format id is found without a scan and each code compiled once.
// A quadratic load (a scan per cell format) would take 64 times as long for
// 8 times the formats; the check leaves room for noise.
TEST(Workbook, LargeStylesLoadInLinearTime) {
  auto load = [](int n) {
    std::vector<std::pair<int, std::string>> fmts;
    std::vector<int> xfs;
    for (int i = 0; i < n; ++i) {
      fmts.emplace_back(164 + i, "0." + std::string(static_cast<std::size_t>(i % 7 + 1), '0') + "\"" +
                                     std::to_string(i) + "\"");
      xfs.push_back(164 + i);
    }
    const std::string bytes = BuildMinimal({.sheet_data = R"(<row><c s="1"><v>1.5</v></c><c s=")" +
                                                          std::to_string(n - 1) + R"("><v>2</v></c></row>)",
                                            .styles = StylesXml(fmts, xfs)});
    const auto start = std::chrono::steady_clock::now();
    auto rows = WalkFirstSheet(bytes);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      EXPECT_THAT((*rows)[0].formatted,
                  ElementsAre("1.501", "2." + std::string(static_cast<std::size_t>((n - 1) % 7 + 1), '0') +
                                           std::to_string(n - 1)));
    }
    return took;
  };
  const auto small = load(25'000);
  const auto large = load(200'000);
  EXPECT_LT(large, small * 24 + std::chrono::milliseconds(500));
}

// Overlapping column ranges: the first range holding a column gives its
// style, however many ranges there are; empty, reversed and out-of-range
// ones (a reversed range past the others was a fuzzer's find) hold none.
TEST(Workbook, ColumnStylesFromTheFirstRangeHoldingTheColumn) {
  const std::string narrow_bytes =
      BuildMinimal({.sheet_data = R"(<row><c><v>1</v></c></row>)",
                    .sheet_prefix = R"(<cols><col min="5" max="2" style="1"/>)"
                                    R"(<col min="20000" max="30000" style="2"/></cols>)"});
  auto narrow = Workbook::Open(kCtx, narrow_bytes);
  ASSERT_TRUE(narrow.has_value());
  auto narrow_rows = (*narrow)->OpenRows(kCtx, "Sheet1");
  ASSERT_TRUE(narrow_rows.has_value());
  ASSERT_TRUE((*narrow_rows)->Next(kCtx).value());
  EXPECT_EQ((*narrow_rows)->EffectiveStyle(3), 0u);
  EXPECT_EQ((*narrow_rows)->EffectiveStyle(5), 0u);

  std::string cols = R"(<cols><col min="2" max="4" style="7"/><col min="1" max="16384" style="3"/>)";
  for (int i = 0; i < 16000; ++i) cols += R"(<col min="1" max="16384" style="9"/>)";
  cols += R"(<col min="0" max="-5" style="8"/></cols>)";
  const std::string bytes = BuildMinimal({.sheet_data = R"(<row><c><v>1</v></c></row>)", .sheet_prefix = cols});
  auto book = Workbook::Open(kCtx, bytes);
  ASSERT_TRUE(book.has_value()) << book.error().Text();
  auto rows = (*book)->OpenRows(kCtx, "Sheet1");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE((*rows)->Next(kCtx).value());
  const std::pair<std::int64_t, std::uint32_t> want[] = {{1, 3}, {2, 7}, {4, 7}, {5, 3}, {16384, 3}, {16385, 0}, {0, 0}};
  for (const auto& [column, style] : want) {
    SCOPED_TRACE(column);
    EXPECT_EQ((*rows)->EffectiveStyle(column), style);
  }
}

// A cancelled context ends opening, each part read and the row walk with
// the context's error.
TEST(Workbook, CancelledContextStopsTheWork) {
  std::string data;
  std::vector<std::string> strings;
  for (int i = 1; i <= 20000; ++i) {
    data += "<row r=\"" + std::to_string(i) + "\"><c t=\"s\"><v>" + std::to_string(i - 1) + "</v></c></row>";
    strings.push_back("<t>s" + std::to_string(i) + "</t>");
  }
  const std::string bytes = BuildMinimal({.sheet_data = data, .shared_strings = strings});
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  auto refused = Workbook::Open(cancelled, bytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrCanceled));

  // Each inflated block looks at the context, so a long part stops too.
  auto zip = internal::ZipArchive::Open(bytes, {.max_entries = 10, .max_total_bytes = 1u << 30, .max_ratio = 1000,
                                                .ratio_min_bytes = 1u << 20});
  ASSERT_TRUE(zip.has_value());
  auto entry = (*zip)->OpenEntry(*(*zip)->Find("xl/sharedStrings.xml"), 1u << 30);
  ASSERT_TRUE(entry.has_value());
  char buf[4096];
  ASSERT_TRUE((*entry)->Read(kCtx, buf).has_value());
  auto stopped = (*entry)->Read(cancelled, buf);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(Is(stopped.error(), ErrCanceled));

  auto [ctx, stop] = WithCancel(Background());
  auto book = Workbook::Open(ctx, bytes);
  ASSERT_TRUE(book.has_value());
  auto rows = (*book)->OpenRows(ctx, "Sheet1");
  ASSERT_TRUE(rows.has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*rows)->Next(ctx).value());
  stop();
  auto next = (*rows)->Next(ctx);
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(Is(next.error(), ErrCanceled));
  EXPECT_EQ((*rows)->Next(kCtx).value(), false);  // the walk is over
}

}  // namespace
}  // namespace platform::xlsx
