#include "platform/csv/reader.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::csv {

const Error ErrInvalidDelim = Error::New("csv: invalid field or comment delimiter");
const Error ErrFieldCount = Error::New("wrong number of fields");
const Error ErrRecordTooLong = Error::New("record too long");

namespace {

// Bytes kept addressable past the buffer's capacity: one block.
constexpr std::size_t kPadding = 64;
// The least room a read of the input is given.
constexpr std::size_t kMinRead = 64;

// One bit for each of the 64 bytes from p that is the delimiter or "\n".
// Bytes past the data may be read (the buffer is padded) and are ignored by
// the caller.
std::uint64_t SeparatorMaskPortable(const char* p, char delimiter) {
  std::uint64_t mask = 0;
  for (int k = 0; k < 64; ++k) {
    if (p[k] == delimiter || p[k] == '\n') mask |= std::uint64_t{1} << k;
  }
  return mask;
}

#if defined(__x86_64__)
std::uint64_t SeparatorMaskSse2(const char* p, char delimiter) {
  const __m128i delim = _mm_set1_epi8(delimiter);
  const __m128i newline = _mm_set1_epi8('\n');
  std::uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, delim), _mm_cmpeq_epi8(v, newline));
    mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit)))
            << (16 * k);
  }
  return mask;
}

__attribute__((target("avx2"))) std::uint64_t SeparatorMaskAvx2(const char* p, char delimiter) {
  const __m256i delim = _mm256_set1_epi8(delimiter);
  const __m256i newline = _mm256_set1_epi8('\n');
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i hit_lo = _mm256_or_si256(_mm256_cmpeq_epi8(lo, delim), _mm256_cmpeq_epi8(lo, newline));
  const __m256i hit_hi = _mm256_or_si256(_mm256_cmpeq_epi8(hi, delim), _mm256_cmpeq_epi8(hi, newline));
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hit_lo))) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hit_hi))) << 32;
}
#endif

// The fastest mask this processor runs.
SeparatorMaskFunc PickSeparatorMask() {
#if defined(__x86_64__)
  static const SeparatorMaskFunc best =
      __builtin_cpu_supports("avx2") ? SeparatorMaskAvx2 : SeparatorMaskSse2;
  return best;
#else
  return SeparatorMaskPortable;
#endif
}

// Finds separators through the mask of one 64-byte block at a time. Kept in
// locals of the parsing loop, so that the compiler holds it in registers.
// mask holds the separators of the block not yet handed out; while fields
// follow each other, the next separator is simply its lowest bit.
struct SeparatorScan {
  const char* block;  // nullptr: no block yet
  std::uint64_t mask;
  SeparatorMaskFunc mask_of;
  char delimiter;

  // Makes p the scan position (after a jump over a quoted field, or a
  // refill); p == end leaves nothing to find.
  inline void Sync(const char* p, const char* end) {
    if (p >= end) {
      block = nullptr;
      mask = 0;
    } else if (block != nullptr && p >= block && p < block + 64) {
      mask &= ~std::uint64_t{0} << (p - block);
    } else {
      block = p;
      mask = mask_of(p, delimiter);
    }
  }

  // The first separator (delimiter or "\n") from the scan position that
  // lies before end, or end; the position moves past it.
  inline const char* Next(const char* end) {
    while (true) {
      if (mask != 0) {
        const char* s = block + __builtin_ctzll(mask);
        mask &= mask - 1;
        return s < end ? s : end;
      }
      if (block == nullptr) return end;
      block += 64;
      if (block >= end) {
        block = nullptr;
        return end;
      }
      mask = mask_of(block, delimiter);
    }
  }
};

bool ValidDelimiter(char d) {
  return d != '\r' && d != '\n' && d != '"' && d != '\0' && static_cast<unsigned char>(d) < 0x80;
}

std::int64_t CountNewlines(const char* begin, const char* end) {
  return std::count(begin, end, '\n');
}

// Appends [begin, end) to out with every "\r\n" made "\n".
void AppendNormalized(std::string& out, const char* begin, const char* end) {
  while (begin < end) {
    const void* cr = std::memchr(begin, '\r', static_cast<std::size_t>(end - begin));
    if (cr == nullptr) {
      out.append(begin, end);
      return;
    }
    const char* c = static_cast<const char*>(cr);
    out.append(begin, c);
    if (c + 1 < end && c[1] == '\n') {
      out += '\n';
      begin = c + 2;
    } else {
      out += '\r';
      begin = c + 1;
    }
  }
}

bool HasCrLf(const char* begin, const char* end) {
  for (const char* p = begin; p < end;) {
    const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
    if (cr == nullptr) return false;
    p = static_cast<const char*>(cr) + 1;
    if (p < end && *p == '\n') return true;
  }
  return false;
}

}  // namespace

Reader::Reader(io::Reader& input, Options options)
    : input_(input),
      options_(options),
      valid_delimiter_(ValidDelimiter(options.delimiter)),
      separator_mask_(PickSeparatorMask()),
      capacity_(std::max<std::size_t>(options.buffer_size, kPadding)) {
  buf_ = std::make_unique<char[]>(capacity_ + kPadding);
}

Reader::~Reader() = default;

Result<bool> Reader::Read(const Context& ctx) {
  if (!valid_delimiter_) return Fail(ErrInvalidDelim);
  while (true) {
    switch (ParseRecord()) {
      case Parse::kEnd:
        return false;
      case Parse::kRecord:
        if (expected_fields_ < 0) {
          expected_fields_ = static_cast<std::int64_t>(field_count_);
        } else if (static_cast<std::int64_t>(field_count_) != expected_fields_) {
          return Fail(RecordError(ErrFieldCount));
        }
        return true;
      case Parse::kNeedMore:
        if (Error err = Refill(ctx)) return Fail(err);
        break;
    }
  }
}

Error Reader::RecordError(Error cause) const {
  // The record's text is the whole failure: its cause is not a separate
  // link of the chain, so the innermost error still names the line.
  return Error::WithPayload(fmt::format("record on line {}: {}", record_line_, cause.Text()),
                            ParseError{record_line_, cause});
}

Error Reader::Refill(const Context& ctx) {
  char* base = buf_.get();
  const std::size_t keep = end_ - pos_;
  block_ = nullptr;  // the bytes move, and new ones arrive
  if (partial_.active && keep > options_.max_record_bytes) {
    record_line_ = lines_ + 1;
    return RecordError(ErrRecordTooLong);
  }
  // A record that takes more than half of the buffer grows it, so that the
  // next read has room for a good piece of input: a reader asked for a few
  // bytes (a decoder needs room for whole characters) could give nothing.
  // The limit leaves kMinRead bytes of room behind the longest record.
  const std::size_t limit = options_.max_record_bytes;
  const std::size_t most = std::max(limit > SIZE_MAX / 2 ? SIZE_MAX / 2 : limit + kMinRead, capacity_);
  const std::size_t room = capacity_ - keep;
  if (room < std::max(capacity_ / 2, kMinRead) && capacity_ < most) {
    const std::size_t grown = std::min(most, std::max(capacity_ * 2, keep + kMinRead));
    auto bigger = std::make_unique<char[]>(grown + kPadding);
    std::memcpy(bigger.get(), base + pos_, keep);
    RebaseFields(base + pos_, bigger.get());
    buf_ = std::move(bigger);
    capacity_ = grown;
    base = buf_.get();
  } else if (pos_ > 0) {
    std::memmove(base, base + pos_, keep);
    RebaseFields(base + pos_, base);
  }
  pos_ = 0;
  end_ = keep;
  auto n = input_.Read(ctx, std::span<char>(base + end_, capacity_ - end_));
  if (!n) return n.error();
  if (*n == 0) {
    input_ended_ = true;
  } else {
    end_ += *n;
  }
  return {};
}

void Reader::RebaseFields(const char* from, const char* to) {
  if (!partial_.active) return;
  for (std::size_t i = 0; i < partial_.fields; ++i) {
    std::string_view& f = fields_[i];
    // A copied field has no view yet; the commit points it into scratch_.
    if (f.data() != nullptr) f = std::string_view(to + (f.data() - from), f.size());
  }
}

// seg is just after the opening quote, or where the uncopied rest of the
// field begins; the search for the closing quote goes on from p. The field
// ends at a quote followed by the delimiter (next: after it), by a line end
// (next: after it, record_end set) or by the end of the data; need_more is
// set instead when the buffer ends first and more input may come, with
// seg, next (where the search goes on), copied and offset to resume with.
Reader::QuotedField Reader::ParseQuoted(const char* seg, const char* p, const char* end,
                                        bool copied, std::size_t offset) {
  QuotedField f;
  auto finish = [&](const char* stop) {
    if (copied || HasCrLf(seg, stop)) {
      AppendNormalized(scratch_, seg, stop);
      f.copied = true;
      f.offset = offset;
      f.size = scratch_.size() - offset;
    } else {
      f.text = std::string_view(seg, static_cast<std::size_t>(stop - seg));
    }
  };
  auto need_more = [&](const char* resume) {
    f.need_more = true;
    f.seg = seg;
    f.next = resume;
    f.copied = copied;
    f.offset = offset;
    return f;
  };
  while (true) {
    const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (found == nullptr) {
      f.lines += CountNewlines(p, end);
      if (!input_ended_) return need_more(end);
      // Left open at the end of the data: the field ends there.
      finish(end > seg && end[-1] == '\r' ? end - 1 : end);
      f.record_end = true;
      f.next = end;
      return f;
    }
    const char* q = static_cast<const char*>(found);
    f.lines += CountNewlines(p, q);
    const char* r = q + 1;
    if (r == end || (*r == '\r' && r + 1 == end)) {
      if (!input_ended_) return need_more(q);  // what follows the quote decides
      finish(q);
      f.record_end = true;
      f.next = end;
      return f;
    }
    if (*r == '"') {  // a doubled quote stands for one
      AppendNormalized(scratch_, seg, r);
      copied = true;
      seg = p = r + 1;
      continue;
    }
    if (*r == options_.delimiter) {
      finish(q);
      f.next = r + 1;
      return f;
    }
    if (*r == '\n' || (*r == '\r' && r[1] == '\n')) {
      finish(q);
      ++f.lines;
      f.record_end = true;
      f.next = r + (*r == '\n' ? 1 : 2);
      return f;
    }
    // A lone quote: it stays in the field, which goes on.
    p = r;
  }
}

Reader::Parse Reader::ParseRecord() {
  const char* base = buf_.get();
  const char* end = base + end_;
  const char* p = base + pos_;
  const char delimiter = options_.delimiter;
  SeparatorScan scan{block_, block_mask_, separator_mask_, delimiter};
  std::int64_t lines = 0;
  std::size_t done = 0;  // fields already in fields_
  bool resume_quoted = false;
  const char* parse_from;  // for parsed_bytes_

  if (!partial_.active) {
    // 1. Skip empty lines; they are consumed even when the record is not
    //    complete yet.
    while (true) {
      if (p == end) {
        pos_ = end_;
        return input_ended_ ? Parse::kEnd : Parse::kNeedMore;
      }
      if (*p == '\n') {
        ++p;
        ++lines_;
      } else if (*p == '\r' && p + 1 < end && p[1] == '\n') {
        p += 2;
        ++lines_;
      } else if (*p == '\r' && p + 1 == end) {
        if (!input_ended_) {
          pos_ = static_cast<std::size_t>(p - base);
          return Parse::kNeedMore;
        }
        ++p;  // a "\r" just before the end of the data is dropped
      } else {
        break;
      }
    }
    pos_ = static_cast<std::size_t>(p - base);
    scratch_.clear();
    copied_.clear();
    parse_from = p;
    scan.Sync(p, end);
  } else {
    // The record's parse goes on where the buffer ended before the refill.
    done = partial_.fields;
    lines = partial_.lines;
    p = base + pos_ + partial_.field;
    parse_from = base + pos_ + partial_.scan;
    resume_quoted = partial_.quoted;
    if (!resume_quoted) scan.Sync(parse_from, end);
  }
  const char* const record = base + pos_;

  // 2. The fields, up to the line end outside quotes. The loop keeps its
  //    state in locals (the separator scan, the output cursor) so that they
  //    stay in registers.
  std::string_view* out = fields_.data() + done;
  std::string_view* out_end = fields_.data() + fields_.size();
  auto add = [&](const char* b, const char* e) {
    if (out == out_end) {
      const std::size_t n = static_cast<std::size_t>(out - fields_.data());
      fields_.resize(std::max<std::size_t>(16, 2 * fields_.size()));
      out = fields_.data() + n;
      out_end = fields_.data() + fields_.size();
    }
    *out++ = std::string_view(b, static_cast<std::size_t>(e - b));
  };
  // The buffer ended inside the field that begins at field; the search for
  // its end goes on from scan.
  auto need_more = [&](const char* field, const char* scan_at, bool quoted, bool copied,
                       std::size_t offset) {
    partial_ = {.active = true,
                .fields = static_cast<std::size_t>(out - fields_.data()),
                .field = static_cast<std::size_t>(field - record),
                .scan = static_cast<std::size_t>(scan_at - record),
                .lines = lines,
                .quoted = quoted,
                .copied = copied,
                .offset = offset};
    parsed_bytes_ += static_cast<std::uint64_t>(end - parse_from);
    return Parse::kNeedMore;
  };
  while (true) {
    if (resume_quoted || (p < end && *p == '"')) {
      const QuotedField f = resume_quoted ? ParseQuoted(record + partial_.field, record + partial_.scan,
                                                        end, partial_.copied, partial_.offset)
                                          : ParseQuoted(p + 1, p + 1, end, false, scratch_.size());
      resume_quoted = false;
      lines += f.lines;
      if (f.need_more) return need_more(f.seg, f.next, true, f.copied, f.offset);
      if (f.copied) {
        copied_.push_back({static_cast<std::size_t>(out - fields_.data()), f.offset, f.size});
      }
      add(f.text.data(), f.text.data() + f.text.size());
      p = f.next;
      if (f.record_end) break;
      scan.Sync(p, end);
      continue;
    }
    const char* sep = scan.Next(end);
    if (sep == end) {
      if (!input_ended_) return need_more(p, end, false, false, 0);
      add(p, end > p && end[-1] == '\r' ? end - 1 : end);
      p = end;
      break;
    }
    if (*sep == delimiter) {
      add(p, sep);
      p = sep + 1;
      continue;
    }
    add(p, sep > p && sep[-1] == '\r' ? sep - 1 : sep);
    p = sep + 1;
    ++lines;
    break;
  }

  // 3. Commit: the record is whole.
  partial_.active = false;
  parsed_bytes_ += static_cast<std::uint64_t>(p - parse_from);
  block_ = scan.block;
  block_mask_ = scan.mask;
  field_count_ = static_cast<std::size_t>(out - fields_.data());
  for (const Copied& c : copied_) fields_[c.field] = std::string_view(scratch_.data() + c.offset, c.size);
  record_line_ = lines_ + 1;
  lines_ += lines;
  pos_ = static_cast<std::size_t>(p - base);
  return Parse::kRecord;
}

}  // namespace platform::csv
