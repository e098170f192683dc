/*
 * Checks the CSV reader from the outside, comparing the records, start lines and error text it
 * produces with expected ones. Inputs are wrapped so that a test sets how many bytes one read may
 * return, which decides where records are cut between refills. A shared helper then drains the
 * reader into an outcome that is compared with hand-written results or with another reading of the
 * same text. Other tests bound the bytes parsed and the smallest room offered to the input, and
 * check how failures and the end of the data come out.
 */
#include "platform/csv/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Text that hands out at most max_read bytes a read.
class Source final : public io::Reader {
 public:
  // Takes the text by value and keeps it, so a test may pass a temporary such as a concatenated
  // string. The default max_read sets no practical limit on a read.
  explicit Source(std::string text, std::size_t max_read = SIZE_MAX)
      : text_(std::move(text)), reader_(text_, max_read) {}
  Result<std::size_t> Read(const Context& ctx, std::span<char> out) override {
    return reader_.Read(ctx, out);
  }

 private:
  // Must stay declared before reader_: members are initialised in declaration order, and reader_
  // is built from text_.
  const std::string text_;
  io::StringReader reader_;
};

const Context kCtx = Background();

// What one reader gave until it stopped. lines[i] is the start line of records[i], and records
// read before a failure are kept beside its text.
struct Outcome {
  Records records;
  std::vector<std::int64_t> lines;
  std::string error;  // the text of the failure that ended the reading
};

// Reads until the data ends or the first failure, never past it; an empty error therefore means
// the end was reached.
Outcome ReadAllRecords(Reader& reader) {
  Outcome out;
  while (true) {
    auto more = reader.Read(kCtx);
    if (!more) {
      out.error = more.error().Text();
      return out;
    }
    if (!*more) return out;
    // Copies each field into a string, since the views from fields() last only until the next
    // Read.
    out.records.emplace_back(reader.fields().begin(), reader.fields().end());
    out.lines.push_back(reader.line());
  }
}

// One row of the table. When error is set, want still lists the records that come before the
// failure.
struct Case {
  const char* name;
  std::string input;
  char delimiter;
  Records want;
  std::string error = "";
};

const Case kCases[] = {
    {"plain", "a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
    {"no final line end", "a,b\n1,2", ',', {{"a", "b"}, {"1", "2"}}},
    {"crlf", "a;b\r\n1;2\r\n", ';', {{"a", "b"}, {"1", "2"}}},
    {"cr inside a field stays", "a\rb;c\n", ';', {{"a\rb", "c"}}},
    {"final cr dropped", "a;b\r", ';', {{"a", "b"}}},
    {"empty lines skipped", "\n\na;b\n\r\n\n1;2\n\n", ';', {{"a", "b"}, {"1", "2"}}},
    {"empty fields", ";\n;\n", ';', {{"", ""}, {"", ""}}},
    {"trailing delimiter", "a;b;\n", ';', {{"a", "b", ""}}},
    {"leading blanks stay", " a; b\n", ';', {{" a", " b"}}},
    {"other delimiter ordinary", "a;b,c\n", ',', {{"a;b", "c"}}},
    {"quoted delimiter and newline", "\"a;b\";\"c\nd\"\n1;2\n", ';', {{"a;b", "c\nd"}, {"1", "2"}}},
    {"doubled quote", "\"say \"\"hi\"\"\";x\n", ';', {{"say \"hi\"", "x"}}},
    {"quoted crlf reads as lf", "\"a\r\nb\";x\r\n", ';', {{"a\nb", "x"}}},
    {"quote in unquoted field", "a\"b;c\"\n", ';', {{"a\"b", "c\""}}},
    {"lone quote in quoted field", "\"a\"b;c\";d\n", ';', {{"a\"b;c", "d"}}},
    {"quoted field open at the end", "x;\"abc\ndef", ';', {{"x", "abc\ndef"}}},
    {"quoted then cr at the end", "x;\"abc\"\r", ';', {{"x", "abc"}}},
    {"empty quoted", "\"\";\"\"\n", ';', {{"", ""}}},
    {"tab delimiter", "a\tb\n", '\t', {{"a", "b"}}},
    {"empty input", "", ';', {}},
    {"only line ends", "\n\r\n\n", ';', {}},
    {"field count", "a;b\n1;2\n\n1;2;3\n4;5\n", ';', {{"a", "b"}, {"1", "2"}},
     "record on line 4: wrong number of fields"},
    {"field count after a multi-line field", "a;b\n\"1\n2\";3\n4\n", ';', {{"a", "b"}, {"1\n2", "3"}},
     "record on line 4: wrong number of fields"},
    {"delimiter newline", "a\n", '\n', {}, "csv: invalid field or comment delimiter"},
    {"delimiter cr", "a\n", '\r', {}, "csv: invalid field or comment delimiter"},
    {"delimiter quote", "a\n", '"', {}, "csv: invalid field or comment delimiter"},
    {"delimiter not ascii", "a\n", '\xd0', {}, "csv: invalid field or comment delimiter"},
};

TEST(CsvReader, Table) {
  for (const Case& c : kCases) {
    // Whole, a byte at a time, and in odd pieces: records that straddle
    // reads must come out the same.
    for (std::size_t max_read : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " max_read " + std::to_string(max_read));
      // Declared before the reader so that it is destroyed after it, as Reader requires of its
      // input.
      Source input(c.input, max_read);
      Reader reader(input, {.delimiter = c.delimiter});
      const Outcome got = ReadAllRecords(reader);
      EXPECT_EQ(got.records, c.want);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

// Every quoting case at every offset from the buffer's end: the same text
// read through a small buffer in odd pieces gives the same records as read
// whole.
TEST(CsvReader, SmallBufferAndPiecesReadLikeWhole) {
  const std::string_view kFields[] = {"plain", "", "\"q;uoted\"", "\"dou\"\"bled\"", "\"lone\"quote\"",
                                      "\"multi\r\nline\"", "a\"b", "x\r"};
  std::string text;
  std::uint32_t x = 7;
  for (int row = 0; row < 2000; ++row) {
    for (int col = 0; col < 4; ++col) {
      // A linear congruential step from a fixed seed, wrapping at 32 bits, so every run builds the
      // same text. The field is picked from the top byte because the low bits of such a generator
      // repeat quickly: x % 8 would cycle every 8 fields, that is every two rows.
      x = x * 1664525u + 1013904223u;
      if (col > 0) text += ';';
      text += kFields[(x >> 24) % std::size(kFields)];
    }
    // Mixes both line ends. Even a row of four empty fields is written as ;;; and so is not
    // skipped as an empty line, which keeps the count at 2000.
    text += row % 3 == 0 ? "\r\n" : "\n";
  }
  Source whole_input(text);
  Reader whole(whole_input, {.delimiter = ';'});
  const Outcome want = ReadAllRecords(whole);
  ASSERT_EQ(want.error, "");
  ASSERT_EQ(want.records.size(), 2000u);
  Source pieces_input(text, 13);
  // A row can take 57 bytes (four multi-line fields of 13, three delimiters, CR LF), close to the
  // whole 64-byte buffer, so records keep straddling refills.
  Reader pieces(pieces_input, {.delimiter = ';', .buffer_size = 64});
  const Outcome got = ReadAllRecords(pieces);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.records, want.records);
  EXPECT_EQ(got.lines, want.lines);
}

TEST(CsvReader, LinesCountFromOneWithEmptyLinesAndQuotedBreaks) {
  Source input("h\n\n\"a\nb\"\nc\n");
  Reader reader(input, {.delimiter = ';'});
  const Outcome got = ReadAllRecords(reader);
  EXPECT_EQ(got.lines, (std::vector<std::int64_t>{1, 3, 5}));
}

TEST(CsvReader, FieldCountErrorCarriesItsLine) {
  Source input("a;b\n1\n");
  Reader reader(input, {.delimiter = ';'});
  // The first record fixes the expected count at two, which the single field of the next one then
  // breaks.
  ASSERT_EQ(reader.Read(kCtx), true);
  auto second = reader.Read(kCtx);
  ASSERT_FALSE(second);
  const ParseError* pe = As<ParseError>(second.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->line, 2);
  EXPECT_TRUE(pe->cause.SameAs(ErrFieldCount));
  // The innermost error is the record's own text.
  EXPECT_EQ(second.error().Innermost().Text(), "record on line 2: wrong number of fields");
}

TEST(CsvReader, RecordsLargerThanTheBufferGrowItUpToTheLimit) {
  const std::string big(10000, 'x');
  {
    // The 10002-byte record far exceeds the 64-byte buffer but not the default limit; the short
    // record after it shows that reading goes on normally once the buffer has grown.
    Source input("a;" + big + "\n1;2\n", 100);
    Reader reader(input, {.delimiter = ';', .buffer_size = 64});
    const Outcome got = ReadAllRecords(reader);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.records, (Records{{"a", big}, {"1", "2"}}));
  }
  {
    Source input("a;b\n1;" + big + "\n");
    // The same size of record now passes a limit of 4096, so it fails, while the record before it
    // is still delivered.
    Reader reader(input, {.delimiter = ';', .buffer_size = 64, .max_record_bytes = 4096});
    const Outcome got = ReadAllRecords(reader);
    EXPECT_EQ(got.records, (Records{{"a", "b"}}));
    EXPECT_EQ(got.error, "record on line 2: record too long");
  }
}

// A record split across many small reads is parsed on from where each read
// left it, not from its start again: the parse goes over each byte about
// once, whatever the record's shape. And the input is never asked for just
// a few bytes (a decoding input could give none and look ended).
TEST(CsvReader, LongRecordsInSmallReadsParseInLinearWork) {
  constexpr std::size_t kBig = 1 << 20;
  struct Case {
    const char* name;
    std::string record;                // as written, without its line end
    std::vector<std::string> want;     // its fields as read
  };
  std::vector<Case> cases;
  cases.push_back({"one unquoted field", "1;" + std::string(kBig, 'x') + ";3",
                   {"1", std::string(kBig, 'x'), "3"}});
  {
    std::string written = "\"", read;
    while (written.size() < kBig) {
      // Each round has a delimiter, doubled quotes, a CR LF and lone quotes inside the quoted
      // field. The lone quotes are followed by a letter or a blank, so they don't close it; the
      // closing quote is added after the loop.
      written += "text; \"\"more\"\"\r\nnext \"lone\" ";
      read += "text; \"more\"\nnext \"lone\" ";
    }
    cases.push_back({"one quoted field", "1;" + written + "\";3", {"1", read, "3"}});
  }
  {
    Case many{"many fields", "", {}};
    for (std::size_t i = 0; many.record.size() < kBig; ++i) {
      if (i > 0) many.record += ';';
      many.record += std::to_string(i % 100);
      many.want.push_back(std::to_string(i % 100));
    }
    cases.push_back(std::move(many));
  }

  // Records the smallest room a read was given.
  struct Input final : io::Reader {
    Input(std::string_view text, std::size_t max_read) : reader(text, max_read) {}
    Result<std::size_t> Read(const Context& ctx, std::span<char> out) override {
      smallest = std::min(smallest, out.size());
      return reader.Read(ctx, out);
    }
    io::StringReader reader;
    std::size_t smallest = SIZE_MAX;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record appears twice, so the second copy also shows that nothing of the first one's
    // partial parse is carried over.
    const std::string text = c.record + "\n" + c.record + "\r\n";
    Input input(text, 1000);
    Reader reader(input, {.delimiter = ';', .buffer_size = 4096});
    const Outcome got = ReadAllRecords(reader);
    ASSERT_EQ(got.error, "");
    // Must be an ASSERT: the lines below index records[0] and records[1].
    ASSERT_EQ(got.records.size(), 2u);
    EXPECT_TRUE(got.records[0] == c.want);
    EXPECT_TRUE(got.records[1] == c.want);
    const auto breaks = std::count(c.record.begin(), c.record.end(), '\n');
    EXPECT_EQ(got.lines, (std::vector<std::int64_t>{1, 2 + breaks}));
    // For the first case the bound is about 2.36 million bytes. Starting a record again at every
    // 1000-byte read would go over some 550 million for one record alone.
    EXPECT_LE(reader.parsed_bytes(), text.size() + text.size() / 8) << "bytes parsed again";
    EXPECT_GE(input.smallest, 64u);
  }
}

// The input's failure must come out with its text unchanged, without the "record on line" prefix,
// and a reader at its end must keep answering false.
TEST(CsvReader, InputFailureIsPassedOnAndEndRepeats) {
  struct Failing final : io::Reader {
    Result<std::size_t> Read(const Context&, std::span<char>) override {
      return Fail(Error::New("connection reset"));
    }
  } failing_input;
  Reader failing(failing_input, {});
  auto r = failing.Read(kCtx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connection reset");

  Source input("a\n");
  Reader ended(input, {});
  ASSERT_EQ(ended.Read(kCtx), true);
  EXPECT_EQ(ended.Read(kCtx), false);
  EXPECT_EQ(ended.Read(kCtx), false);
}

}  // namespace
}  // namespace platform::csv
