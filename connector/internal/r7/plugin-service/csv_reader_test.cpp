/*
 * Drives getColumnsCSV, readCSV and SendChunk and checks column names and types, chunk sizes,
 * progress, exact error texts and the closing of the download. The fixture's File wraps a string
 * of bytes in a MemoryDownload; the result goes straight to getColumnsCSV, or through RunLoad,
 * which runs readCSV on its own thread and drains its queues until they are closed. The downloads
 * of one test share the fixture's counters, so reads and closes add up over them and can still be
 * checked once the downloads are gone. Encode turns UTF-8 text into the bytes of a character set,
 * so that what is read back can be compared with the text it came from.
 */
#include "connector/internal/r7/plugin-service/csv_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/log/testing/log_lines.h"
#include "tools/logging/system-logger/system_logger.h"

namespace plugin_service {
namespace {

namespace pc = tools::plugin_client;
using tools::types::ColumnType;
using tools::types::FieldValue;

// An in-memory download that counts its reads and closes, and can fail the
// read after a number of successful ones.
class MemoryDownload final : public platform::http::Body {
 public:
  // Atomic because a load reads and closes its download on the task thread, while the counts are
  // checked on the test's thread. fail_close is a plain flag: set it before the download is handed
  // over.
  struct Counters {
    std::atomic<int> reads{0}, closes{0};
    bool fail_close = false;
  };
  // With the default of -1 no read fails; 0 fails the first read, and 1 lets one read succeed and
  // fails the next.
  MemoryDownload(std::string bytes, std::shared_ptr<Counters> counters, int fail_after = -1)
      : bytes_(std::move(bytes)), counters_(std::move(counters)), fail_after_(fail_after) {}

 protected:
  platform::Result<std::size_t> DoRead(const platform::Context&, std::span<char> out) override {
    // The count compared here is the shared one, so reads of earlier downloads in the same test
    // use up fail_after too. A failing read returns before the count goes up: reads holds
    // successful reads only.
    if (fail_after_ >= 0 && counters_->reads >= fail_after_) {
      return platform::Fail(platform::Error::New("connection reset by peer"));
    }
    ++counters_->reads;
    // Once pos_ has reached the end, n is 0, which the reading chain takes as the end of the data.
    // pos_ never passes the size, so the subtraction cannot wrap and copy cannot throw.
    const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    bytes_.copy(out.data(), n, pos_);
    pos_ += n;
    return n;
  }
  // The close is counted even when it is made to fail, so a test can check both the failure and
  // that there was a single attempt.
  platform::Error DoClose() override {
    ++counters_->closes;
    return counters_->fail_close ? platform::Error::New("socket already shut") : platform::Error();
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::shared_ptr<Counters> counters_;
  const int fail_after_;
};

// An empty argument leaves its field out altogether, so Query("", "koi8_r") tests an encoding
// together with the default delimiter, and a plain {} tests both defaults.
std::vector<FieldValue> Query(std::string delimiter, std::string encoding = "") {
  std::vector<FieldValue> q;
  if (!delimiter.empty()) q.push_back({"delimiter", delimiter, {}});
  if (!encoding.empty()) q.push_back({"encoding", encoding, {}});
  return q;
}

class CSVTest : public ::testing::Test {
 protected:
  // Builds the parameters of one call. The defaults give no query fields, a limit of 0 and a
  // download that does not fail. FileParams owns the download and is moved into the reader, so
  // each call needs a fresh one.
  FileParams File(std::string bytes, std::vector<FieldValue> query = {}, std::int64_t limit = 0,
                  int fail_after = -1) {
    FileParams p;
    // Taken before bytes is moved from on the next line. It is the length in the file's own
    // character set, which the chunks later report as Total.
    const auto length = static_cast<std::int64_t>(bytes.size());
    p.File.Reader = std::make_unique<MemoryDownload>(std::move(bytes), counters_, fail_after);
    p.File.FileName = "data.csv";
    p.File.FileLength = length;
    p.QueryFields = std::move(query);
    p.Limit = limit;
    return p;
  }

  // What one load sent, in order of arrival within each list. The order between chunks and errors
  // is not kept, as two threads collect them.
  struct Load {
    std::vector<pc::DataChunk> chunks;
    std::vector<std::string> errors;
  };
  // Runs readCSV on a task of its own, as the load task does, and takes
  // everything it sends until it returns.
  // With hand_back, each chunk's rows are handed back once taken, as the
  // stream's writer does, and a copy is kept.
  Load RunLoad(FileParams params, const platform::Context& ctx, bool hand_back = false) {
    // Without hand_back the third queue is null, and NextList then gives a new empty list each
    // time. With it, the queue has room for one spent list.
    ResParams res{std::make_shared<platform::Channel<pc::DataChunk>>(),
                  std::make_shared<platform::Channel<platform::Error>>(),
                  hand_back ? std::make_shared<platform::Channel<tools::types::DataType>>(1) : nullptr};
    // Closing both queues after readCSV returns is what ends the two receiving loops; without it
    // the joins below would never come back. The references captured here stay valid because the
    // thread is joined before RunLoad returns.
    std::thread task([&] {
      readCSV(ctx, std::move(params), res);
      res.DataChan->Close();
      res.ErrorChan->Close();
    });
    Load out;
    // Errors are drained on a thread of their own. Were they read only after the chunks, a readCSV
    // waiting for its error to be taken could not return, DataChan would stay open, and both sides
    // would wait for ever.
    std::thread errors([&] {
      while (auto e = res.ErrorChan->Receive(platform::Background())) {
        if (!e->has_value()) break;
        out.errors.push_back((*e)->Text());
      }
    });
    // Receives under Background rather than ctx, so that a load whose context has ended is still
    // drained until its queue is closed.
    while (auto c = res.DataChan->Receive(platform::Background())) {
      if (!c->has_value()) break;
      // When the rows are to be handed back the chunk is copied first, since the reader may clear
      // and refill the list; otherwise it can simply be moved.
      out.chunks.push_back(hand_back ? **c : std::move(**c));
      // The result is ignored on purpose: a list that finds the queue full is not reused, and
      // NextList falls back to a new one.
      if (hand_back) (void)res.SpentChan->TrySend((*c)->Data);
    }
    // Both joins come before the return, as the second thread writes to out.errors until it ends.
    task.join();
    errors.join();
    return out;
  }

  // Rows per chunk. An empty final chunk counts as 0, so {5, 0} is one full chunk followed by the
  // closing one.
  static std::vector<std::size_t> Sizes(const Load& load) {
    std::vector<std::size_t> sizes;
    for (const auto& c : load.chunks) sizes.push_back(c.Data.size());
    return sizes;
  }

  // Shared with each download, so it outlives the one that readCSV or getColumnsCSV destroys.
  // GoogleTest builds a new fixture for each test, so the counts start at 0.
  std::shared_ptr<MemoryDownload::Counters> counters_ = std::make_shared<MemoryDownload::Counters>();
  platform::Context ctx_ = platform::Background();
};

TEST_F(CSVTest, RowsHandedBackAndRefilledKeepOnlyTheirOwnValues) {
  // Rows are refilled from written chunks: a long text, an empty field and a
  // shorter row must not carry anything over from a row before them.
  std::string csv = "a;b;c\n";
  // Each round adds three rows of different shape, 60 in all. The quoted last field of the third
  // reads as q;" with the delimiter and one quote inside it.
  for (int i = 0; i < 20; ++i) {
    csv += "a text longer than the small-string room " + std::to_string(i) + ";1;x\n;" +
           std::to_string(i) + ";\nshort;;\"q;\"\"\"\n";
  }
  // With limit 3 each chunk holds the same three shapes in the same places; with limit 1 a
  // refilled list can meet a row of another shape than the one it held.
  for (std::int64_t limit : {1, 3}) {
    SCOPED_TRACE(limit);
    const Load plain = RunLoad(File(csv, {}, limit), ctx_);
    const Load reused = RunLoad(File(csv, {}, limit), ctx_, /*hand_back=*/true);
    ASSERT_TRUE(reused.errors.empty());
    ASSERT_EQ(Sizes(reused), Sizes(plain));
    // The run without handing back serves as the reference: reuse must change neither the rows nor
    // which chunk is marked complete.
    for (std::size_t i = 0; i < plain.chunks.size(); ++i) {
      EXPECT_EQ(reused.chunks[i].Data, plain.chunks[i].Data) << "chunk " << i;
      EXPECT_EQ(reused.chunks[i].Complete, plain.chunks[i].Complete);
    }
  }
}

TEST_F(CSVTest, ColumnsNamedAndTypedByTheirFirstValue) {
  // Columns are settled at different rows: "12" and the date in the first, "x" and "1,5" in the
  // second, where the decimal comma still gives float64.
  auto got = getColumnsCSV(ctx_, File("id;;date;price;note\n"
                                      "12;;05.03.2024;;\n"
                                      "abc;x;;1,5;\n"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->Columns.has_value());
  const auto& c = *got->Columns;
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[1].Name, "2");  // an empty name is its 1-based position
  std::vector<std::string> names, paths, types;
  std::vector<ColumnType> bases;
  for (const auto& col : c) {
    names.push_back(col.Name);
    paths.push_back(col.Path);
    types.push_back(col.Type);
    bases.push_back(col.BaseType);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("id", "2", "date", "price", "note"));
  // Paths count from 0 while the substitute names count from 1, so the unnamed column has name "2"
  // and path "1". The paths are the keys under which a load puts the values.
  EXPECT_THAT(paths, ::testing::ElementsAre("0", "1", "2", "3", "4"));
  // "12" decides "id" although "abc" follows; "note" never has a value.
  EXPECT_THAT(types, ::testing::ElementsAre("int64", "string", "time.time", "float64", "time.time"));
  EXPECT_THAT(bases, ::testing::ElementsAre(ColumnType::ColumnTypeNumber, ColumnType::ColumnTypeString,
                                            ColumnType::ColumnTypeDate, ColumnType::ColumnTypeNumber,
                                            ColumnType::ColumnTypeDate));
  EXPECT_EQ(got->ProgressType, tools::types::ProgressType::ProgressTypeBytes);
  // The source closes its download on the way out, and exactly once.
  EXPECT_EQ(counters_->closes, 1);
}

// With no data row no column ever gets a value, so each keeps the type that "note" has in the test
// above.
TEST_F(CSVTest, ColumnsOfTheHeaderAlone) {
  auto got = getColumnsCSV(ctx_, File("a;b\n"));
  ASSERT_TRUE(got.has_value());
  for (const auto& col : *got->Columns) {
    EXPECT_EQ(col.Type, "time.time");
    EXPECT_EQ(col.BaseType, ColumnType::ColumnTypeDate);
  }
}

TEST_F(CSVTest, DelimiterAndEncodingFields) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<FieldValue> query;
    std::vector<std::string> want;
  };
  // The UTF-16 texts carry explicit lengths because they contain zero bytes, at which a plain
  // literal would be cut off. In the latin_1 case the byte 80 gives "€", as in windows-1252; ISO
  // 8859-1 has a control character there.
  const Case cases[] = {
      {"default ;", "a;b,c\n", {}, {"a", "b,c"}},
      {"comma: a semicolon is ordinary", "a;b,c\n", Query(","), {"a;b", "c"}},
      {"first byte of several", "a|b;c\n", Query("|;"), {"a", "b;c"}},
      {"utf-8 mark kept", "\xEF\xBB\xBFid;x\n", {}, {"\xEF\xBB\xBFid", "x"}},
      {"UTF-8 is no name: bytes as they are", "\xD0\x98\xD0\xBC\xD1\x8F;b\n", Query("", "UTF-8"),
       {"Имя", "b"}},
      {"cp1251 is no name either", "\xD0\x98\xD0\xBC\xD1\x8F;b\n", Query("", "cp1251"), {"Имя", "b"}},
      {"windows-1251", "\xC8\xEC\xFF;\xA8\n", Query("", "windows-1251"), {"Имя", "Ё"}},
      {"koi8_r", "\xE9\xCD\xD1;\xB3\n", Query("", "koi8_r"), {"Имя", "Ё"}},
      {"maccyrillic", "\x88\xEC\xDF;\xDE\n", Query("", "maccyrillic"), {"Имя", "ё"}},
      {"latin_1", "caf\xE9;\x80\n", Query("", "latin_1"), {"café", "€"}},
      {"utf-16 little-endian mark", std::string("\xFF\xFE\x18\x04\x3C\x04;\x00\x62\x00\n\x00", 12),
       Query("", "utf-16"), {"Им", "b"}},
      {"utf-16 big-endian without a mark", std::string("\x04\x18\x04\x3C\x00;\x00\x62\x00\n", 10),
       Query("", "utf-16"), {"Им", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = getColumnsCSV(ctx_, File(c.bytes, c.query));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    std::vector<std::string> names;
    for (const auto& col : *got->Columns) names.push_back(col.Name);
    EXPECT_EQ(names, c.want);
  }
}

TEST_F(CSVTest, ColumnFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<FieldValue> query;
    std::string want;
  };
  const Case cases[] = {
      {"empty file", "", {},
       "plugin_service pluginService GetColumnsCSV readHeader failed: plugin_use_case useCase "
       "GetColumns Read failed: EOF"},
      {"invalid delimiter", "a\"b\n", Query("\""),
       "plugin_service pluginService GetColumnsCSV readHeader failed: plugin_use_case useCase "
       "GetColumns Read failed: csv: invalid field or comment delimiter"},
      {"field count while sampling", "a;b\n;\n1;2;3\n", {},
       "plugin_use_case useCase GetColumns Read failed: record on line 3: wrong number of fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = getColumnsCSV(ctx_, File(c.bytes, c.query));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // One close for each case: a failed call closes its download as well.
  EXPECT_EQ(counters_->closes, 3);

  // A download that breaks off.
  auto got = getColumnsCSV(ctx_, File("a;b\n", {}, 0, 0));
  ASSERT_FALSE(got.has_value());
  // The text lists the layers from the outside in. ReaderProgress adds its own part because the
  // download itself failed; the invalid delimiter above has no such part.
  EXPECT_EQ(got.error().Text(),
            "plugin_service pluginService GetColumnsCSV readHeader failed: plugin_use_case useCase "
            "GetColumns Read failed: plugin_service ReaderProgress Read Read failed: connection "
            "reset by peer");
}

TEST_F(CSVTest, ColumnsReadOnlyTheRowsTheyNeed) {
  // Every column has a value in the first data row: the rest of the file,
  // here a download that fails on its next read, is never asked for.
  auto got = getColumnsCSV(ctx_, File("a;b\n1;x\n2;y\n", {}, 0, 1));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The whole 12-byte file arrives with the first read. As failed reads are not counted, it is the
  // success asserted above that rules out a second one.
  EXPECT_EQ(counters_->reads, 1);
  EXPECT_EQ(counters_->closes, 1);
}

TEST_F(CSVTest, LoadInChunksOfTheLimit) {
  const std::string five = "h1;h2\n1;a\n2;b\n3;c\n4;d\n5;e\n";
  struct Case {
    std::int64_t limit;
    std::vector<std::size_t> sizes;
  };
  // A chunk that is not full can only be the last, so limit 2 ends with the single row and limit
  // 100 sends one chunk. When the rows fill the last chunk exactly, as with limit 5, an empty one
  // follows to say the load is complete. Limits of 0 and -1 act as 1.
  for (const Case& c : {Case{2, {2, 2, 1}}, Case{5, {5, 0}}, Case{0, {1, 1, 1, 1, 1, 0}},
                        Case{-1, {1, 1, 1, 1, 1, 0}}, Case{100, {5}}}) {
    SCOPED_TRACE(c.limit);
    const Load load = RunLoad(File(five, {}, c.limit), ctx_);
    EXPECT_TRUE(load.errors.empty());
    EXPECT_EQ(Sizes(load), c.sizes);
    for (std::size_t i = 0; i < load.chunks.size(); ++i) {
      EXPECT_EQ(load.chunks[i].Complete, i + 1 == load.chunks.size());
      EXPECT_EQ(load.chunks[i].Total, static_cast<std::int64_t>(five.size()));
      EXPECT_EQ(load.chunks[i].Error, "");
    }
    // The file is 26 bytes, 6 of header and five rows of 4. No character set is converted here, so
    // the decoded bytes counted by Progress match the declared length.
    EXPECT_EQ(load.chunks.back().Progress, static_cast<std::int64_t>(five.size()));
  }
  // Rows hold the texts as read, under the field positions.
  const Load load = RunLoad(File(five, {}, 100), ctx_);
  ASSERT_EQ(load.chunks.size(), 1u);
  // The fifth data row; the header is not among the rows. Its "5" stays a string, although
  // get-columns would call such a column int64.
  const auto row = load.chunks[0].Data.DecodedRows()[4];
  EXPECT_EQ(row, (tools::types::Row{{"0", std::string("5")}, {"1", std::string("e")}}));
}

TEST_F(CSVTest, LoadOfTheHeaderAloneSendsOneEmptyFinalChunk) {
  const Load load = RunLoad(File("a;b\n", {}, 10), ctx_);
  ASSERT_EQ(load.chunks.size(), 1u);
  EXPECT_TRUE(load.chunks[0].Complete);
  // The list must be empty but not null. Unlike an empty file, which is an error, a header without
  // rows is a complete load.
  EXPECT_FALSE(load.chunks[0].Data.is_null());
  EXPECT_TRUE(load.chunks[0].Data.empty());
  EXPECT_TRUE(load.errors.empty());
}

TEST_F(CSVTest, RowKeysInByteOrder) {
  std::string header, values;
  // Twelve columns, because byte order and numeric order differ only from the eleventh on, when
  // key "10" appears.
  for (int i = 0; i < 12; ++i) {
    header += (i ? ";" : "") + std::string("c") + std::to_string(i);
    values += (i ? ";" : "") + std::string("v") + std::to_string(i);
  }
  const Load load = RunLoad(File(header + "\n" + values + "\n", {}, 10), ctx_);
  ASSERT_EQ(load.chunks.size(), 1u);
  const auto row = load.chunks[0].Data.DecodedRows()[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : row) {
    keys.push_back(key);
    // Ties each value to its column: key "10" must hold v10 and not the value of the third column,
    // whose place it takes in the sorted row.
    EXPECT_EQ(std::get<std::string>(value), "v" + key);
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"));
  // The row goes out as written here, in that order.
  std::string written = "{";
  // The size is above 1 once a key has been written, so a comma goes before every key but the
  // first.
  for (const std::string& key : keys) written += (written.size() > 1 ? ",\"" : "\"") + key + "\":\"v" + key + "\"";
  // The encoded text of a list with one row is that row alone, with no brackets around it.
  EXPECT_EQ(load.chunks[0].Data.encoded(), written + "}");
}

TEST_F(CSVTest, LoadFailures) {
  {
    SCOPED_TRACE("empty file");
    const Load load = RunLoad(File("", {}, 10), ctx_);
    EXPECT_TRUE(load.chunks.empty());
    EXPECT_THAT(load.errors, ::testing::ElementsAre("plugin_use_case useCase read Read failed: EOF"));
  }
  {
    SCOPED_TRACE("a row with a field too many, after rows were sent");
    const Load load = RunLoad(File("a;b\n1;2\n3;4\n5;6;7\n8;9\n", {}, 1), ctx_);
    EXPECT_EQ(Sizes(load), (std::vector<std::size_t>{1, 1}));
    EXPECT_THAT(load.errors, ::testing::ElementsAre(
                                 "plugin_use_case useCase read readAndSend failed: module_use_case "
                                 "useCase readAndSend Read failed: record on line 4: wrong number of "
                                 "fields"));
  }
  {
    SCOPED_TRACE("invalid delimiter");
    // A line feed cannot be a delimiter. It is rejected when the header is read, before any row
    // could be sent.
    const Load load = RunLoad(File("a\nb\n", Query("\n"), 1), ctx_);
    EXPECT_TRUE(load.chunks.empty());
    EXPECT_THAT(load.errors, ::testing::ElementsAre(
                                 "plugin_use_case useCase read Read failed: csv: invalid field or "
                                 "comment delimiter"));
  }
  EXPECT_EQ(counters_->closes, 3);
}

TEST_F(CSVTest, ProgressCountsDecodedBytes) {
  // 1000 bytes of code page 1251 become about 2000 bytes of UTF-8.
  std::string text = "\xE8\xEC\xFF\n";  // "имя"
  while (text.size() < 1000) text += "\xF2\xE5\xEA\xF1\xF2\n";  // "текст"
  // The text is exactly 1000 bytes: 4 of header and 166 lines of 6. Decoded, that is 7 + 166 * 11
  // = 1833 bytes. The limit is above 166, so all rows come in one chunk.
  const Load load = RunLoad(File(text, Query("", "windows-1251"), 1000), ctx_);
  ASSERT_FALSE(load.chunks.empty());
  const auto& last = load.chunks.back();
  EXPECT_TRUE(last.Complete);
  // Total stays the undecoded length of 1000, so Progress ends above it when the text grows in
  // decoding.
  EXPECT_EQ(last.Total, static_cast<std::int64_t>(text.size()));
  EXPECT_GT(last.Progress, 1800);  // line ends stay one byte
  EXPECT_LT(last.Progress, 2000);
  const std::string first_value = std::get<std::string>(*last.Data.DecodedRows()[0].Find("0"));
  EXPECT_EQ(first_value, "текст");
}

// The bytes of UTF-8 text in a character set: the letters the tests below
// use, ASCII, and for "utf-16" any BMP text (little-endian with its mark).
std::string Encode(std::string_view charset, std::string_view utf8) {
  if (charset == "utf-8") return std::string(utf8);
  std::vector<char32_t> runes;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length of the sequence. Four-byte sequences are not handled, and the
    // input must be well-formed, since the continuation bytes are read without a bounds check.
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
    char32_t r = n == 1 ? b : n == 2 ? b & 0x1F : b & 0x0F;
    // Each continuation byte adds six bits: for "П", D0 9F, the lead leaves 0x10, and 0x10 << 6 |
    // 0x1F is U+041F.
    for (std::size_t k = 1; k < n; ++k) r = r << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    runes.push_back(r);
    i += n;
  }
  std::string out;
  if (charset == "utf-16") {
    out = "\xFF\xFE";
    // Low byte first, to agree with the mark: U+041F becomes 1F 04.
    for (char32_t r : runes) {
      out += static_cast<char>(r & 0xFF);
      out += static_cast<char>(r >> 8);
    }
    return out;
  }
  struct Letter {
    char32_t rune;
    char cp1251, koi8, mac, latin;
  };
  // A 0 means that the tests use no such letter in that set. A new letter in a test's words needs
  // a row here.
  static constexpr Letter kLetters[] = {
      {U'П', '\xCF', '\xF0', '\x8F', 0}, {U'р', '\xF0', '\xD2', '\xF0', 0},
      {U'и', '\xE8', '\xC9', '\xE8', 0}, {U'в', '\xE2', '\xD7', '\xE2', 0},
      {U'е', '\xE5', '\xC5', '\xE5', 0}, {U'т', '\xF2', '\xD4', '\xF2', 0},
      {U'о', '\xEE', '\xCF', '\xEE', 0}, {U'л', '\xEB', '\xCC', '\xEB', 0},
      {U'é', 0, 0, 0, '\xE9'},          {U'€', 0, 0, 0, '\x80'},
      {U'Å', 0, 0, 0, '\xC5'},          {U'ö', 0, 0, 0, '\xF6'},
  };
  for (char32_t r : runes) {
    // ASCII has the same single byte in each of the one-byte sets used here.
    if (r < 0x80) {
      out += static_cast<char>(r);
      continue;
    }
    char byte = 0;
    for (const Letter& l : kLetters) {
      if (l.rune != r) continue;
      // Any name not listed falls through to the latin column, so a misspelt set shows up as
      // missing Cyrillic letters.
      byte = charset == "windows-1251" ? l.cp1251
             : charset == "koi8_r"     ? l.koi8
             : charset == "maccyrillic" ? l.mac
                                        : l.latin;
    }
    // Fails the test instead of letting a gap in the table pass as a zero byte in the file.
    EXPECT_NE(byte, 0) << "no byte for U+" << std::hex << static_cast<unsigned>(r) << " in " << charset;
    out += byte;
  }
  return out;
}

// Lines far longer than the reader's buffer, in every character set: every
// row arrives whole, in get-columns and in the load.
TEST_F(CSVTest, LongLinesInEveryCharacterSet) {
  struct Case {
    const char* charset;
    std::string word;  // a word of the set's letters
    std::string name;  // a header name of them
  };
  const Case cases[] = {
      {"utf-8", "Привет", "Поле"},         {"utf-16", "Привет", "Поле"},
      {"windows-1251", "Привет", "Поле"},  {"koi8_r", "Привет", "Поле"},
      {"maccyrillic", "Привет", "Поле"},   {"latin_1", "café€", "Ångström"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    // 3 columns x 1,000 rows; row 10 holds a field of 10,000 characters;
    // the third column is empty up to that row, so that get-columns reads
    // past it.
    const auto characters = [](std::string_view s) {
      // Counts the bytes that are not UTF-8 continuation bytes, which gives characters rather than
      // bytes.
      return std::count_if(s.begin(), s.end(), [](char b) { return (b & 0xC0) != 0x80; });
    };
    // Grows by whole words: "Привет" has 6 characters, so 1,667 copies make 10,002, while "café€"
    // reaches 10,000 exactly with 2,000.
    std::string big;
    while (characters(big) < 10000) big += c.word;
    std::string text = c.name + "1;" + c.name + "2;" + c.name + "3\n";
    // The third column gets its first value in row 11, just after the long field, so its type can
    // only be found by reading through that field.
    for (int i = 1; i <= 1000; ++i) {
      text += std::to_string(i) + ";" + (i == 10 ? big : c.word) + ";" + (i > 10 ? c.word : "") + "\n";
    }
    const std::string bytes = Encode(c.charset, text);

    auto columns = getColumnsCSV(ctx_, File(bytes, Query("", c.charset)));
    ASSERT_TRUE(columns.has_value()) << columns.error().Text();
    std::vector<std::string> names, types;
    for (const auto& col : *columns->Columns) {
      names.push_back(col.Name);
      types.push_back(col.Type);
    }
    EXPECT_THAT(names, ::testing::ElementsAre(c.name + "1", c.name + "2", c.name + "3"));
    EXPECT_THAT(types, ::testing::ElementsAre("int64", "string", "string"));

    const Load load = RunLoad(File(bytes, Query("", c.charset), 100), ctx_);
    // GoogleTest evaluates the streamed part only when the check fails, so errors[0] is not
    // touched while the list is empty.
    EXPECT_TRUE(load.errors.empty()) << load.errors[0];
    ASSERT_FALSE(load.chunks.empty());
    EXPECT_TRUE(load.chunks.back().Complete);
    // Mismatches are counted rather than checked one by one, so a broken decoder gives one failure
    // instead of up to a thousand. row_count runs across chunks and doubles as the expected number
    // in column "0".
    std::size_t row_count = 0, bad = 0;
    for (const auto& chunk : load.chunks) {
      for (const auto& row : chunk.Data.DecodedRows()) {
        ++row_count;
        const int i = static_cast<int>(row_count);
        const tools::types::Row want{{"0", std::to_string(i)},
                                     {"1", i == 10 ? big : c.word},
                                     {"2", i > 10 ? c.word : std::string()}};
        if (row != want) ++bad;
      }
    }
    EXPECT_EQ(row_count, 1000u);
    EXPECT_EQ(bad, 0u);
  }
}

// 400 Cyrillic header names (about 4,400 bytes decoded, more than the
// reader's buffer) are 400 columns in every Cyrillic set.
TEST_F(CSVTest, ManyWideHeaderNames) {
  for (const char* charset : {"utf-8", "utf-16", "windows-1251", "koi8_r", "maccyrillic"}) {
    SCOPED_TRACE(charset);
    std::string header;
    for (int i = 1; i <= 400; ++i) header += (i > 1 ? ";" : "") + std::string("Поле") + std::to_string(i);
    auto got = getColumnsCSV(ctx_, File(Encode(charset, header + "\n"), Query("", charset)));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // An ASSERT, because the checks below index up to 399.
    ASSERT_EQ(got->Columns->size(), 400u);
    EXPECT_EQ((*got->Columns)[0].Name, "Поле1");
    EXPECT_EQ((*got->Columns)[399].Name, "Поле400");
  }
}

TEST_F(CSVTest, FailedCloseIsLoggedWithoutItsText) {
  auto lines = std::make_shared<platform::log::testing::LogLines>();
  // The system logger is shared by the whole process, so it is swapped only around the call and
  // replaced by one without the capturing sink before the results are checked.
  tools::logging::System().Replace(tools::logging::system_logger::NewSystemLogger(
      "r7-office", 0, "test", platform::log::Level::kInfo, {lines}));
  counters_->fail_close = true;
  auto got = getColumnsCSV(ctx_, File("a;b\n1;2\n"));
  tools::logging::System().Replace(tools::logging::system_logger::NewSystemLogger(
      "r7-office", 0, "test", platform::log::Level::kInfo, {}));
  EXPECT_TRUE(got.has_value());  // the columns were read: the answer stands
  EXPECT_EQ(counters_->closes, 1);
  EXPECT_NE(lines->Text().find("plugin_service _ makeCSVReader Close failed"), std::string::npos)
      << lines->Text();
  // Only the fixed message may reach the log; the text of the close error is left out.
  EXPECT_EQ(lines->Text().find("socket already shut"), std::string::npos);
}

TEST_F(CSVTest, EndedContextEndsTheLoadQuietly) {
  auto [ctx, cancel] = platform::WithCancel(ctx_);
  cancel();
  // The context has ended before the load starts. That is reported neither as a chunk nor as an
  // error, but the download must still be closed.
  const Load load = RunLoad(File("a\n1\n2\n", {}, 1), ctx);
  EXPECT_TRUE(load.chunks.empty());
  EXPECT_TRUE(load.errors.empty());
  EXPECT_EQ(counters_->closes, 1);
}

TEST_F(CSVTest, ASendThatFindsTheContextEndedFailsWithContextDone) {
  platform::Channel<pc::DataChunk> queue;
  // Ended while the send waits for a receiver.
  auto [ctx, cancel] = platform::WithCancel(ctx_);
  platform::Error waiting;
  // Nothing receives from the queue, so the send can end only through the context. The lambda
  // holds its own copy of ctx.
  std::thread sender([&, c = ctx] { waiting = SendChunk(c, queue, {}); });
  // No wait is needed first: whether the cancel comes before SendChunk's opening check or during
  // the send, both paths return ErrContextDone.
  cancel();
  // The join must come before waiting is read, as the other thread writes it.
  sender.join();
  EXPECT_TRUE(waiting.SameAs(ErrContextDone));
  // Ended before the send.
  EXPECT_TRUE(SendChunk(ctx, queue, {}).SameAs(ErrContextDone));
  EXPECT_EQ(ErrContextDone.Text(), "context done");
}

}  // namespace
}  // namespace plugin_service
