// End-to-end tests of files that real users and attackers upload: long
// fields in every character set, workbooks built to exhaust memory or CPU,
// and number formats that are legal but extreme. The built binary answers
// each with the right rows or a clear error, in bounded memory, and stays
// healthy.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/config/testing/temp_dir.h"
#include "platform/http/testing/raw_client.h"
#include "platform/xlsx/testing/zip_builder.h"
#include "tests/e2e/service_process.h"
#include "tests/fakes/r7_document_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::http::testing::Do;
using platform::http::testing::RawResponse;
namespace xt = platform::xlsx::testing;

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

constexpr std::string_view kNs = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A one-sheet package whose parts are given whole; an empty part is left out.
std::string Package(std::string workbook, std::string sheet, std::string shared_strings = {},
                    std::string styles = {}) {
  if (workbook.empty()) {
    workbook = fmt::format(R"(<workbook {} xmlns:r="{}"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)",
                           kNs, kRelNs);
  }
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  rels += fmt::format(R"(<Relationship Id="rId1" Type="{}/worksheet" Target="worksheets/sheet1.xml"/>)", kRelNs);
  if (!shared_strings.empty()) {
    rels += fmt::format(R"(<Relationship Id="rId2" Type="{}/sharedStrings" Target="sharedStrings.xml"/>)", kRelNs);
  }
  if (!styles.empty()) {
    rels += fmt::format(R"(<Relationship Id="rId3" Type="{}/styles" Target="styles.xml"/>)", kRelNs);
  }
  rels += "</Relationships>";
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("xl/workbook.xml", std::move(workbook));
  files.emplace_back("xl/_rels/workbook.xml.rels", std::move(rels));
  files.emplace_back("xl/worksheets/sheet1.xml", std::move(sheet));
  if (!shared_strings.empty()) files.emplace_back("xl/sharedStrings.xml", std::move(shared_strings));
  if (!styles.empty()) files.emplace_back("xl/styles.xml", std::move(styles));
  return xt::BuildZip(files);
}

std::string Sheet(std::string_view sheet_data) {
  return fmt::format("<worksheet {}><sheetData>{}</sheetData></worksheet>", kNs, sheet_data);
}

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r7_.Start().has_value());
    port_ = proc_.Serve();
    ASSERT_NE(port_, 0) << proc_.Stdout() << proc_.Stderr();
  }

  void Write(const std::string& name, const std::string& bytes) { root_.Write(name, bytes); }

  std::string Body(std::string_view file, std::string_view encoding, std::int64_t limit) const {
    return fmt::format(
        R"({{"connect_fields":[{{"name":"address","value":"{}"}},{{"name":"login","value":"ivan"}},)"
        R"({{"name":"password","value":"pw"}}],"query_fields":[{{"name":"id","value":"{}"}},)"
        R"({{"name":"encoding","value":"{}"}}],"columns":null,"limit":{}}})",
        r7_.base_url(), fakes::R7DocumentServer::IdOf(file), encoding, limit);
  }

  RawResponse Load(std::string_view file, std::string_view encoding = "", std::int64_t limit = 1000) {
    return Do(port_, "POST", "/api/v1/load-data", "Content-Type: application/json\r\n",
              Body(file, encoding, limit));
  }
  RawResponse Columns(std::string_view file, std::string_view encoding = "") {
    return Do(port_, "POST", "/api/v1/get-columns", "Content-Type: application/json\r\n",
              Body(file, encoding, 0));
  }

  // The service still answers and its peak memory stayed bounded.
  void ExpectHealthy(long max_peak_mib) {
    EXPECT_EQ(Do(port_, "GET", "/api/health-check").status, 200);
    const long peak = StatusKiB(proc_.pid(), "VmHWM");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak / 1024, max_peak_mib) << "peak RSS " << peak / 1024 << " MiB";
  }

  platform::config::testing::TempDir root_;
  fakes::R7DocumentServer r7_{{.root = root_.path(), .login = "ivan", .password = "pw"}};
  ServiceProcess proc_;
  std::uint16_t port_ = 0;
};

// A long field in every character set: every row arrives, the field whole.
TEST_F(HostileFiles, LongFieldInEveryCharacterSetLoadsEveryRow) {
  struct Case {
    std::string encoding;
    std::string unit;      // one character of the long field, encoded
    std::string expected;  // the same character in UTF-8
    bool wide;             // UTF-16 big-endian: ASCII takes two bytes
  };
  const std::vector<Case> cases = {
      {"windows-1251", "\xE0", "а", false}, {"koi8_r", "\xC1", "а", false},
      {"latin_1", "\xE9", "é", false},      {"maccyrillic", "\xE0", "а", false},
      {"utf-16", std::string("\x04\x30", 2), "а", true}, {"utf-8", "а", "а", false},
  };
  constexpr int kRows = 1000;
  constexpr int kLong = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    auto ascii = [&](std::string_view s) {
      if (!c.wide) return std::string(s);
      std::string w;
      for (char ch : s) {
        w += '\0';
        w += ch;
      }
      return w;
    };
    std::string file = c.wide ? std::string("\xFE\xFF") : std::string();
    file += ascii("id;name;text\n");
    for (int i = 1; i <= kRows; ++i) {
      file += ascii(fmt::format("{};name {};", i, i));
      file += i == 10 ? Repeat(c.unit, kLong) : ascii("short");
      file += ascii("\n");
    }
    const std::string name = "long-" + c.encoding + ".csv";
    Write(name, file);

    const RawResponse r = Load(name, c.encoding);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(Count(r.body, R"({"0":")"), static_cast<std::size_t>(kRows));
    EXPECT_NE(r.body.find(fmt::format(R"("2":"{}")", Repeat(c.expected, kLong))), std::string::npos);
    EXPECT_NE(r.body.find(R"("0":"1000","1":"name 1000","2":"short")"), std::string::npos);
    EXPECT_TRUE(r.body.ends_with(R"("complete":true,"error":""})")) << r.body.substr(r.body.size() - 200);

    // Many long header names in the same set give one column each.
    std::string header = c.wide ? std::string("\xFE\xFF") : std::string();
    for (int i = 0; i < 400; ++i) {
      if (i > 0) header += ascii(";");
      header += Repeat(c.unit, 20);
    }
    header += ascii("\n");
    Write("wide-" + name, header);
    const RawResponse cols = Columns("wide-" + name, c.encoding);
    ASSERT_EQ(cols.status, 200) << cols.body;
    EXPECT_EQ(Count(cols.body, R"("Name":")"), 400u);
  }
  ExpectHealthy(1024);
}

// Workbooks made to exhaust memory, and number formats made to pin a core:
// each gets a clear error or its rows, quickly, and the service stays well.
TEST_F(HostileFiles, HostileWorkbooksGetAnErrorOrTheirRowsInBoundedMemory) {
  struct Case {
    std::string name;
    std::string bytes;
    bool rows;  // true: loads rows; false: fails with an error chunk
    // Get-columns may answer: typing reads single cells, which may stay
    // within the limits that the whole row passes.
    bool columns_may_answer = false;
  };
  std::vector<Case> cases;
  {
    // One 16 MiB shared string referenced by 1,000 cells of row 2.
    std::string cells;
    for (int i = 0; i < 1000; ++i) cells += R"(<c t="s"><v>1</v></c>)";
    const std::string sst = fmt::format("<sst {}><si><t>h</t></si><si><t>{}</t></si></sst>", kNs,
                                        std::string(16 << 20, 'x'));
    cases.push_back({"shared-amplified.xlsx",
                     Package({}, Sheet(R"(<row r="1"><c t="s"><v>0</v></c></row><row r="2">)" + cells + "</row>"), sst),
                     false, true});
  }
  // Ten million nested elements in the workbook part and in the styles part.
  cases.push_back({"nested-workbook.xlsx",
                   Package(fmt::format("<workbook {}>{}", kNs, Repeat("<a>", 10'000'000)),
                           Sheet(R"(<row r="1"><c t="inlineStr"><is><t>h</t></is></c></row>)")),
                   false});
  cases.push_back({"nested-styles.xlsx",
                   Package({}, Sheet(R"(<row r="1"><c t="inlineStr"><is><t>h</t></is></c></row>)"), {},
                           fmt::format("<styleSheet {}>{}", kNs, Repeat("<a>", 10'000'000))),
                   false});
  // Forty million empty shared strings.
  cases.push_back({"empty-strings.xlsx",
                   Package({}, Sheet(R"(<row r="1"><c t="s"><v>0</v></c></row>)"),
                           fmt::format("<sst {}>{}</sst>", kNs, Repeat("<si/>", 40'000'000))),
                   false});
  {
    // Legal formats at their extremes: a fraction with fourteen denominator
    // digits, a percentage that overflows, a subnormal in scientific form.
    const std::string styles = xt::StylesXml(
        {{164, "# ?/??????????????"}, {165, "0.00E+00%"}, {166, "0.0E+0"}}, {0, 164, 165, 166, 11, 48});
    const std::string sheet = Sheet(
        R"(<row r="1"><c t="inlineStr"><is><t>a</t></is></c><c t="inlineStr"><is><t>b</t></is></c>)"
        R"(<c t="inlineStr"><is><t>c</t></is></c><c t="inlineStr"><is><t>d</t></is></c>)"
        R"(<c t="inlineStr"><is><t>e</t></is></c></row>)"
        R"(<row r="2"><c s="1" t="n"><v>0.3</v></c><c s="2" t="n"><v>1e307</v></c>)"
        R"(<c s="3" t="n"><v>4.9e-324</v></c><c s="4" t="n"><v>4.9e-324</v></c>)"
        R"(<c s="5" t="n"><v>4.9e-324</v></c></row>)");
    cases.push_back({"extreme-formats.xlsx", Package({}, sheet, {}, styles), true});
  }
  {
    // Two hundred thousand cell formats and custom number formats.
    std::vector<std::pair<int, std::string>> fmts;
    std::vector<int> xfs;
    for (int i = 0; i < 200'000; ++i) {
      fmts.emplace_back(164 + i, fmt::format("0.{}", std::string(1 + i % 5, '0')));
      xfs.push_back(164 + i);
    }
    std::string rows = R"(<row r="1"><c t="inlineStr"><is><t>v</t></is></c></row>)";
    for (int r = 2; r <= 2000; ++r) rows += fmt::format(R"(<row r="{}"><c s="{}"><v>{}.5</v></c></row>)", r, r * 97, r);
    cases.push_back({"many-styles.xlsx", Package({}, Sheet(rows), {}, xt::StylesXml(fmts, xfs)), true});
  }

  // The resident size of the idle service, warmed by one load.
  Write("warm.csv", "a;b\n1;2\n");
  ASSERT_EQ(Load("warm.csv").status, 200);
  const long idle = StatusKiB(proc_.pid(), "VmRSS");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.name, c.bytes);
    const auto start = std::chrono::steady_clock::now();
    const RawResponse cols = Columns(c.name);
    const RawResponse load = Load(c.name);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 20s);
    // One line per case for the test log: what the load answered and how fast.
    const std::size_t at = load.body.find(R"("error":")");
    std::cout << c.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms, get-columns " << cols.status << ", load "
              << (at == std::string::npos ? load.body.substr(0, 80) : load.body.substr(at, 160))
              << ", peak RSS " << StatusKiB(proc_.pid(), "VmHWM") / 1024 << " MiB, RSS after "
              << StatusKiB(proc_.pid(), "VmRSS") / 1024 << " MiB\n";
    ASSERT_EQ(load.status, 200);
    EXPECT_TRUE(load.complete);
    if (c.rows) {
      EXPECT_EQ(cols.status, 200) << cols.body;
      EXPECT_TRUE(load.body.ends_with(R"("complete":true,"error":""})")) << load.body.substr(0, 300);
    } else {
      // A clear error on both routes, never an answer from the fault handler.
      if (!c.columns_may_answer) EXPECT_NE(cols.status, 200);
      EXPECT_EQ(cols.body.find("panic"), std::string::npos) << cols.body;
      EXPECT_NE(load.body.find(R"("complete":false,"error":")"), std::string::npos) << load.body.substr(0, 300);
      EXPECT_EQ(load.body.find(R"("error":""})"), std::string::npos);
    }
    ExpectHealthy(1536);
  }
  EXPECT_EQ(proc_.Stdout().find("panic"), std::string::npos);
  // What the loads used has gone back to the system. A load task releases
  // it just after its last chunk is taken, so wait for that, bounded.
  long rss = StatusKiB(proc_.pid(), "VmRSS");
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       rss > idle + 32 * 1024 && std::chrono::steady_clock::now() < deadline;
       rss = StatusKiB(proc_.pid(), "VmRSS")) {
    std::this_thread::sleep_for(20ms);
  }
  std::cout << "idle RSS " << idle / 1024 << " MiB before the workbooks, " << rss / 1024 << " MiB after\n";
  EXPECT_LE(rss, idle + 32 * 1024) << "idle " << idle << " KiB";
}

}  // namespace
}  // namespace e2e
