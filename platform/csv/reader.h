#pragma once

// A reader of delimited text (CSV) with lenient quotes, built for speed: it
// scans a large buffer for separators a block at a time and hands out each
// record as views into that buffer, copying only the quoted fields whose
// text differs from their bytes (doubled quotes, CR LF line ends).
//
//   csv::Reader reader(input, {.delimiter = ';'});   // input: an io::Reader
//   while (true) {
//     auto more = reader.Read(ctx);            // Result<bool>
//     if (!more) return more.error();          // a bad record or a read failure
//     if (!*more) break;                       // the data ended
//     for (std::string_view field : reader.fields()) ...
//   }
//
// The format:
// - fields are separated by the delimiter; a field that begins with a double
//   quote is quoted: in it a doubled quote stands for one quote, and
//   delimiters and line breaks are part of the field;
// - quotes are lenient: a quote inside an unquoted field is an ordinary
//   character, a quote inside a quoted field that is not followed by a
//   delimiter, a line end or the end of the data stays in the field, and a
//   quoted field still open at the end of the data ends there;
// - records end with "\n" or "\r\n" (a "\r\n" inside a quoted field reads as
//   "\n"); a "\r" just before the end of the data is dropped; empty lines are
//   skipped; leading blanks stay in their field; there are no comment lines;
// - every record must have as many fields as the first one.
//
// Not thread-safe; owned by one task.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/io/reader.h"

namespace platform::csv {

// The delimiter is a line break, a double quote, NUL or not an ASCII
// character: "csv: invalid field or comment delimiter".
extern const Error ErrInvalidDelim;
// A record has another number of fields than the first: "wrong number of fields".
extern const Error ErrFieldCount;
// A record is longer than Options::max_record_bytes: "record too long".
extern const Error ErrRecordTooLong;

// The payload of a record's failure, found with platform::As<ParseError>.
// The failure's text is "record on line <line>: <cause>", the line counted
// from 1 where the record begins, empty lines included.
struct ParseError {
  std::int64_t line = 0;
  Error cause;  // ErrFieldCount or ErrRecordTooLong
};

struct Options {
  char delimiter = ',';
  // Bytes asked of the input at a time; the buffer grows beyond it only for
  // a record that takes more than half of it, so that a read always has room
  // for a good piece of input (never just a few bytes).
  std::size_t buffer_size = 64 * 1024;
  // The longest record accepted; longer ones fail with ErrRecordTooLong
  // instead of growing memory without bound.
  std::size_t max_record_bytes = 64 * 1024 * 1024;
};

// The separator bits of the 64 bytes from p (see reader.cpp).
using SeparatorMaskFunc = std::uint64_t (*)(const char* p, char delimiter);

class Reader {
 public:
  // input must outlive the reader.
  Reader(io::Reader& input, Options options);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the next record: true when fields() holds it, false when the data
  // ended before another record began. Fails with ErrInvalidDelim (on every
  // call), with a ParseError for a record with the wrong number of fields or
  // one that is too long, or with the input's own failure (reads use ctx).
  [[nodiscard]] Result<bool> Read(const Context& ctx);

  // The fields of the last record read; valid until the next Read.
  std::span<const std::string_view> fields() const { return {fields_.data(), field_count_}; }
  // The line on which the last record began, from 1.
  std::int64_t line() const { return record_line_; }
  // The bytes the record parsing went over so far. A record split across
  // reads is parsed on from where the last read left it, so this stays
  // about the size of the input however small the reads are.
  std::uint64_t parsed_bytes() const { return parsed_bytes_; }

 private:
  enum class Parse {
    kRecord,    // a whole record is in fields_
    kNeedMore,  // the buffer ends inside the record, and more input may come
    kEnd,       // no record is left
  };

  Parse ParseRecord();
  // The end of a quoted field, searched from p; seg is where the field's
  // text not yet copied to scratch_ begins, copied whether some of it is in
  // scratch_ already (from offset).
  struct QuotedField {
    const char* next = nullptr;  // where parsing goes on (with need_more: the search)
    std::string_view text;       // the field as it stands in the buffer, unless copied
    bool copied = false;         // the field is scratch_[offset, offset + size)
    std::size_t offset = 0, size = 0;
    bool record_end = false;     // a line end or the end of the data followed it
    bool need_more = false;      // the buffer ended first; more input may come
    const char* seg = nullptr;   // with need_more: seg to resume with
    std::int64_t lines = 0;      // line ends inside the field (up to next) and after it
  };
  QuotedField ParseQuoted(const char* seg, const char* p, const char* end, bool copied,
                          std::size_t offset);
  Error Refill(const Context& ctx);
  Error RecordError(Error cause) const;

  io::Reader& input_;
  const Options options_;
  const bool valid_delimiter_;
  const SeparatorMaskFunc separator_mask_;

  // Moves the partial record's field views from a record start at `from`
  // to one at `to` (the record's bytes were moved there).
  void RebaseFields(const char* from, const char* to);

  // buf_[pos_, end_) holds input not yet parsed; kPadding bytes stay
  // addressable past the capacity so that block loads never leave it.
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool input_ended_ = false;

  // The separators (delimiter and "\n") of the 64 bytes from block_, one bit each.
  const char* block_ = nullptr;
  std::uint64_t block_mask_ = 0;

  std::int64_t lines_ = 0;        // line ends consumed
  std::int64_t record_line_ = 0;  // where the last record began
  std::int64_t expected_fields_ = -1;

  // fields_[0, field_count_) is the last record; the vector only grows.
  std::vector<std::string_view> fields_;
  std::size_t field_count_ = 0;
  // Text of fields that had to be rewritten, and which fields point into it.
  std::string scratch_;
  struct Copied {
    std::size_t field, offset, size;
  };
  std::vector<Copied> copied_;

  // Where the parse of a record stopped when the buffer ran out; it goes on
  // from there after the refill instead of starting the record again.
  // Offsets are from the record's start (pos_).
  struct Partial {
    bool active = false;
    std::size_t fields = 0;  // fields_[0, fields) are done (views into the buffer or copied)
    std::size_t field = 0;   // where the current field begins (quoted: seg, after the quote)
    std::size_t scan = 0;    // where the search for its end goes on
    std::int64_t lines = 0;  // line ends of the record before scan
    bool quoted = false;     // the current field is quoted
    bool copied = false;     // quoted: part of its text is in scratch_ from offset
    std::size_t offset = 0;
  };
  Partial partial_;
  std::uint64_t parsed_bytes_ = 0;
};

}  // namespace platform::csv
