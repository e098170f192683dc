// libFuzzer target: arbitrary bytes as one XML part of an otherwise valid
// workbook built in memory, so that the fuzzer reaches the XML readers
// without having to find a valid zip structure. The first byte picks the
// part (sheet, shared strings, styles, workbook, workbook relationships);
// the rest is its text. The package is written here, stored (not
// deflated), because building it through libzip would cost more than
// reading it. Every error is a fine answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include "platform/xlsx/testing/exercise.h"
#include "platform/xlsx/testing/zip_builder.h"

namespace {

namespace xlsx = platform::xlsx;

constexpr std::size_t kMaxInput = 256u << 10;

const std::string kNs = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
const std::string kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

void Put(std::string& out, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A zip archive of files, each stored: local headers with their data, the
// central directory, the end record.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out, directory;
  for (const auto& [name, content] : files) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    const auto size = static_cast<std::uint32_t>(content.size());
    const auto offset = static_cast<std::uint32_t>(out.size());
    out += "PK\x03\x04";
    Put(out, 20, 2);  // version needed
    Put(out, 0, 2);   // flags
    Put(out, 0, 2);   // stored
    Put(out, 0, 4);   // time and date
    Put(out, crc, 4);
    Put(out, size, 4);
    Put(out, size, 4);
    Put(out, static_cast<std::uint32_t>(name.size()), 2);
    Put(out, 0, 2);  // extra field
    out += name;
    out += content;
    directory += "PK\x01\x02";
    Put(directory, 20, 2);  // made by
    Put(directory, 20, 2);  // version needed
    Put(directory, 0, 2);
    Put(directory, 0, 2);
    Put(directory, 0, 4);
    Put(directory, crc, 4);
    Put(directory, size, 4);
    Put(directory, size, 4);
    Put(directory, static_cast<std::uint32_t>(name.size()), 2);
    Put(directory, 0, 2);  // extra field
    Put(directory, 0, 2);  // comment
    Put(directory, 0, 2);  // disk
    Put(directory, 0, 2);  // internal attributes
    Put(directory, 0, 4);  // external attributes
    Put(directory, offset, 4);
    directory += name;
  }
  const auto directory_at = static_cast<std::uint32_t>(out.size());
  out += directory;
  out += "PK\x05\x06";
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, static_cast<std::uint32_t>(files.size()), 2);
  Put(out, static_cast<std::uint32_t>(files.size()), 2);
  Put(out, static_cast<std::uint32_t>(directory.size()), 4);
  Put(out, directory_at, 4);
  Put(out, 0, 2);  // comment
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::pair<std::string, std::string>> files = {
      {"xl/workbook.xml", "<workbook " + kNs + " xmlns:r=\"" + kRelNs +
                              "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Type=\"" + kRelNs + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"rId2\" Type=\"" + kRelNs + "/sharedStrings\" Target=\"sharedStrings.xml\"/>"
       "<Relationship Id=\"rId3\" Type=\"" + kRelNs + "/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet " + kNs + "><cols><col min=\"2\" max=\"3\" style=\"2\"/></cols><sheetData>"
       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><v>45306.5</v></c></row>"
       "<row r=\"3\" s=\"3\"><c t=\"n\"><v>0.75</v></c><c t=\"inlineStr\"><is><t>x</t></is></c></row>"
       "</sheetData></worksheet>"},
      {"xl/sharedStrings.xml", "<sst " + kNs + "><si><t>a</t></si><si><r><t>b</t></r></si><si><t>c_x000D_</t></si></sst>"},
      {"xl/styles.xml", xlsx::testing::StylesXml({{164, "dd.mm.yyyy"}, {165, "h:mm"}, {166, "0.00"}},
                                                 {0, 164, 165, 166, 14, -1})},
  };
  // The first byte modulo 5: 0 the sheet, 1 the shared strings, 2 the
  // styles, 3 the workbook, 4 its relationships (indices into files).
  constexpr std::size_t kPartOf[] = {2, 3, 4, 0, 1};
  files[kPartOf[data[0] % 5]].second = text;
  xlsx::testing::ExerciseWorkbook(StoredZip(files));
  return 0;
}
