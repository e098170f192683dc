// Fuzz target: the CSV reader over a decoding reader, as a CSV download is
// read. The first input byte picks the character set and the delimiter
// (invalid ones included), the second the size of the pieces the source
// hands out (so that refills fall on every boundary), the third the
// reader's buffer size, record limit and the output size of a second pass
// over the decoder; the rest is the file.
//
// Checked: the records read in small pieces through a small buffer are the
// records read whole (up to a "record too long" of the small limit); every
// record after the first has the first one's field count, or the read
// failed; lines grow; the decoder gives the same text whatever the size of
// the outputs it is read into.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/csv/reader.h"
#include "platform/encoding/reader.h"
#include "platform/io/reader.h"

namespace {

using platform::Background;
using platform::Context;
namespace csv = platform::csv;
namespace io = platform::io;

constexpr std::size_t kMaxInput = 64 * 1024;

constexpr std::string_view kCharsets[] = {"utf-8",  "utf-16",      "windows-1251",
                                          "koi8_r", "maccyrillic", "latin_1"};
constexpr char kDelimiters[] = {';', ',', '\t', '|', ' ', 'a', '\n', '\r', '"', '\0', '\xd0'};
constexpr std::size_t kBufferSizes[] = {1, 16, 64, 100, 4096};
constexpr std::size_t kRecordLimits[] = {64, 300, 4096, 1 << 20};

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<std::vector<std::string>> records;
  std::vector<std::int64_t> lines;
  std::string error;
  bool too_long = false;
};

Outcome ReadRecords(io::Reader& input, const csv::Options& options) {
  const Context ctx = Background();
  csv::Reader reader(input, options);
  Outcome out;
  while (true) {
    auto more = reader.Read(ctx);
    if (!more) {
      out.error = more.error().Text();
      const auto* pe = platform::As<csv::ParseError>(more.error());
      out.too_long = pe != nullptr && pe->cause.SameAs(csv::ErrRecordTooLong);
      // A bad field count is found only after the first record.
      if (pe != nullptr && pe->cause.SameAs(csv::ErrFieldCount)) Check(!out.records.empty());
      return out;
    }
    if (!*more) return out;
    const auto fields = reader.fields();
    Check(!fields.empty());
    if (!out.records.empty()) {
      Check(fields.size() == out.records[0].size());
      Check(reader.line() > out.lines.back());
    }
    out.records.emplace_back(fields.begin(), fields.end());
    out.lines.push_back(reader.line());
  }
}

// The source's text decoded, read through outputs of out_size bytes.
std::string Decode(std::string_view charset, std::string_view text, std::size_t piece,
                   std::size_t out_size) {
  io::StringReader source(text, piece);
  auto decoder = platform::encoding::NewDecodingReader(source, charset);
  if (!decoder) return std::string(text);
  std::string out;
  std::string buf(out_size, '\0');
  while (true) {
    auto n = decoder->Read(Background(), std::span<char>(buf.data(), buf.size()));
    Check(n.has_value());
    if (*n == 0) return out;
    Check(*n <= out_size);
    out.append(buf.data(), *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > kMaxInput) return 0;
  const std::string_view charset = kCharsets[data[0] % std::size(kCharsets)];
  const char delimiter = kDelimiters[(data[0] / std::size(kCharsets)) % std::size(kDelimiters)];
  const std::size_t piece = data[1] < 192 ? 1 + data[1] % 16 : 1 + (data[1] - 192) * 97;
  const std::size_t buffer_size = kBufferSizes[data[2] % std::size(kBufferSizes)];
  const std::size_t record_limit =
      kRecordLimits[(data[2] / std::size(kBufferSizes)) % std::size(kRecordLimits)];
  const std::size_t out_size = 1 + (data[2] >> 5);  // 1 to 8: below a decoder's minimum
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  // The decoder: whole, and into tiny outputs over small pieces.
  const std::string decoded = Decode(charset, text, SIZE_MAX, 64 * 1024);
  Check(Decode(charset, text, piece, out_size) == decoded);

  // The reference: the decoded text read whole, with room for any record.
  io::StringReader whole_input(decoded);
  const Outcome want = ReadRecords(whole_input, {.delimiter = delimiter,
                                                 .buffer_size = decoded.size() + 1,
                                                 .max_record_bytes = decoded.size() + 1});
  Check(!want.too_long);

  // The download's way: small pieces through the decoder into a small buffer.
  io::StringReader pieces(text, piece);
  std::unique_ptr<io::Reader> decoder = platform::encoding::NewDecodingReader(pieces, charset);
  const Outcome got = ReadRecords(decoder ? *decoder : pieces,
                                  {.delimiter = delimiter,
                                   .buffer_size = buffer_size,
                                   .max_record_bytes = record_limit});
  if (got.too_long) {
    // The small limit stopped the reading early: what came before agrees.
    Check(got.records.size() <= want.records.size());
    for (std::size_t i = 0; i < got.records.size(); ++i) {
      Check(got.records[i] == want.records[i]);
      Check(got.lines[i] == want.lines[i]);
    }
    return 0;
  }
  Check(got.error == want.error);
  Check(got.records == want.records);
  Check(got.lines == want.lines);
  return 0;
}
