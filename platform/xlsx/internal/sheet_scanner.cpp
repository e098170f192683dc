// SheetScanner: a pull tokenizer for worksheet parts in UTF-8.
//
// It reads the inflated part into a buffer and walks it tag by tag, keeping
// one complete tag or text run in the buffer at a time. It checks what a
// sheet's structure needs: tags closed in order, one root, references and
// entities known, nothing cut off; a document type declaration is refused.
// It does not check the characters of names or the bytes of text (invalid
// UTF-8 is passed on; the JSON writer replaces it).

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/xlsx/internal/sheet_parser.h"
#include "platform/strings/utf8.h"

namespace platform::xlsx::internal {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
// The longest tag or text run held whole: a cell's text plus room.
constexpr std::size_t kMaxToken = kMaxTextBytes + (1u << 20);

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes of a name in a plainly written tag: anything but white space
// and the bytes of markup ("<", ">", "/", "=", quotes).
constexpr auto kPlainNameBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = true;
  for (const unsigned char c : std::string_view(" \t\n\r<>/=\"'")) table[c] = false;
  return table;
}();
inline bool IsPlainNameByte(char c) { return kPlainNameBytes[static_cast<unsigned char>(c)]; }

const std::string kNoName;

// True when at begins with "</name>" for the open element name, and name is
// "c", "v" or "row" (compared byte by byte: these are too short for a call
// of memcmp to pay).
inline bool IsHotEndTag(std::string_view at, std::string_view name) {
  const std::size_t n = name.size();
  const bool hot = n == 1 ? name[0] == 'c' || name[0] == 'v' : n == 3 && name[0] == 'r' && name[1] == 'o' && name[2] == 'w';
  if (!hot || at.size() < n + 3 || at[n + 2] != '>') return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (at[i + 2] != name[i]) return false;
  }
  return true;
}

// Most names, values and text runs of a sheet are a few bytes long: a plain
// loop finds a byte in them sooner than a call of memchr, which takes over
// past the first few bytes (a value's end is looked for in the whole buffer,
// and is mostly found within them).
constexpr std::size_t kShortSpan = 32;
[[gnu::always_inline]] inline std::size_t FindByte(std::string_view s, char c, std::size_t from = 0) {
  const std::size_t near = s.size() - from > kShortSpan && from < s.size() ? from + kShortSpan : s.size();
  for (std::size_t i = from; i < near; ++i) {
    if (s[i] == c) return i;
  }
  if (near == s.size()) return std::string_view::npos;
  const void* at = std::memchr(s.data() + near, c, s.size() - near);
  return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - s.data());
}
// True when s holds one of the two bytes a or b (one pass for both).
[[gnu::always_inline]] inline bool HasEither(std::string_view s, char a, char b) {
  if (s.size() <= kShortSpan) {
    for (char c : s) {
      if (c == a || c == b) return true;
    }
    return false;
  }
  const char both[] = {a, b};
  return s.find_first_of(std::string_view(both, 2)) != std::string_view::npos;
}

// The end of a plainly written run from position from of s: the position of
// the first byte `stop` when none of the bytes bad1 and bad2 comes before
// it, else npos (npos too when s holds no stop). One pass over the bytes,
// 16 at a time where they are there.
[[gnu::always_inline]] inline std::size_t FindPlainEnd(std::string_view s, std::size_t from, char stop, char bad1,
                                                       char bad2) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i stop_v = _mm_set1_epi8(stop), bad1_v = _mm_set1_epi8(bad1), bad2_v = _mm_set1_epi8(bad2);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, stop_v)));
    const auto bads = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, bad1_v), _mm_cmpeq_epi8(v, bad2_v))));
    if ((stops | bads) != 0) {
      const auto first = static_cast<unsigned>(__builtin_ctz(stops | bads));
      return ((stops >> first) & 1u) != 0 ? i + first : std::string_view::npos;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == stop) return i;
    if (p[i] == bad1 || p[i] == bad2) return std::string_view::npos;
  }
  return std::string_view::npos;
}

std::string_view LocalName(std::string_view name) {
  const auto colon = FindByte(name, ':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Appends text with its references replaced and its line ends made "\n".
// False on an unknown or malformed reference.
bool AppendDecoded(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] != '&' && text[j] != '\r') ++j;
    out.append(text.data() + i, j - i);
    if (j == text.size()) break;
    if (text[j] == '\r') {
      out += '\n';
      i = j + 1;
      if (i < text.size() && text[i] == '\n') ++i;
      continue;
    }
    const auto semi = text.find(';', j);
    if (semi == std::string_view::npos || semi - j > 12) return false;
    const std::string_view ref = text.substr(j + 1, semi - j - 1);
    i = semi + 1;
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() >= 2 && ref[0] == '#') {
      char32_t cp = 0;
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
        if (d < 0) return false;
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
        if (cp > 0x10FFFF) return false;
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      strings::AppendRune(out, cp);
    } else {
      return false;
    }
  }
  return true;
}

// The attributes of a plainly written tag from position i of at (just past
// its name), each given to on_attr(name, value): the position past its ">"
// or "/>" (empty tells which), or 0 when the tag is not plain or goes on
// past at.
template <class OnAttr>
std::size_t ScanPlainAttributes(std::string_view at, std::size_t i, bool& empty, OnAttr&& on_attr) {
  const char* p = at.data();
  const std::size_t n = at.size();
  empty = false;
  for (;;) {
    if (i >= n) return 0;
    const char c = p[i];
    if (c == '>') return i + 1;
    if (c == '/') {
      if (i + 1 >= n || p[i + 1] != '>') return 0;
      empty = true;
      return i + 2;
    }
    if (c != ' ') return 0;
    const std::size_t attr_begin = ++i;
    while (i < n && IsPlainNameByte(p[i])) ++i;
    if (i == attr_begin || i + 1 >= n || p[i] != '=' || p[i + 1] != '"') return 0;
    const std::size_t value_begin = i + 2;
    const std::size_t j = FindPlainEnd(at, value_begin, '"', '<', '&');
    if (j == std::string_view::npos) return 0;
    on_attr(std::string_view(p + attr_begin, i - attr_begin), std::string_view(p + value_begin, j - value_begin));
    i = j + 1;
  }
}

class SheetScanner final : public RowSource {
 public:
  SheetScanner(std::unique_ptr<ZipEntryReader> in, const Options& options, const SharedStrings& strings)
      : in_(std::move(in)), state_(strings, options.max_row_bytes), max_depth_(options.max_depth) {
    // A small sheet gets a small buffer; one that declares less than it
    // holds grows it on the first long read.
    buf_.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(in_->declared_size() + 1, 4096, kChunk)));
  }

  // Reads the first chunk, past a UTF-8 byte-order mark; the caller checks
  // its encoding with head().
  Error Prime(const Context& ctx) {
    if (auto err = Fill(ctx, 0); err) return err;
    if (head().starts_with("\xEF\xBB\xBF")) begin_ += 3;
    return {};
  }
  std::string_view head() const { return std::string_view(buf_).substr(begin_, end_ - begin_); }

  Result<bool> NextRow(const Context& ctx) override;
  const ParsedRow& row() const override { return state_.row(); }
  const std::vector<ColumnRange>& columns() const override { return state_.columns(); }

 private:
  // Moves the unread bytes to the front and reads more behind them, making
  // room for at least `want` bytes in all; grows the buffer up to kMaxToken.
  Error Fill(const Context& ctx, std::size_t want);
  // How much more than what it holds to ask of Fill when a token goes on
  // past the unread bytes: half a chunk, less in the small buffer of a
  // small sheet so that it does not grow just to see the part's end.
  std::size_t MoreWanted() const { return buf_.size() < kChunk ? buf_.size() / 4 : kChunk / 2; }
  // The position of needle at or after from in the unread bytes, reading
  // more as needed; npos at the end of the part.
  Result<std::size_t> FindFrom(const Context& ctx, std::size_t from, std::string_view needle);
  Error Malformed(std::string_view what) const {
    return Errorf("malformed XML in {} at byte {}: {}", in_->name(), consumed_ + begin_, what);
  }
  Error StartTag(std::string_view tag, bool& row_done);
  // At "<v" inside a cell: when at begins with "<v>", a value without
  // references or carriage returns and "</v>", sends its events and sets
  // used to its length; else leaves used 0 for the general path.
  Error PlainValue(std::string_view at, std::size_t& used);
  // At "<" of a start tag: when it is written plainly (a name, then each
  // attribute after one space as name="value" without "<" or "&" in the
  // value, then ">" or "/>"), opens the element as StartTag would and sets
  // used to the tag's length; else leaves used 0 for the general path.
  Error PlainStartTag(std::string_view at, std::size_t& used, bool& row_done);
  // The attributes of a plainly written tag from position i of at (just past
  // its name) into attrs_: the position past its ">" or "/>" (empty tells
  // which), or 0 when the tag is not plain or goes on past at.
  std::size_t PlainAttributes(std::string_view at, std::size_t i, bool& empty);
  // At "<c" between the cells of a row: when the cell is written plainly
  // with a plain value, as `<c r="B7" s="1"><v>12</v></c>`, sends the events
  // of the cell and its value and sets used to its length; else leaves used
  // 0 for the general path, having sent nothing.
  Error PlainCell(std::string_view at, std::size_t& used);
  // The element named name (as written) begins, and ends at once when
  // empty: the state's events, and the element's place among the open ones.
  Error OpenElement(std::string_view name, bool empty, bool& row_done);
  Error EndTag(std::string_view tag, bool& row_done);

  const std::unique_ptr<ZipEntryReader> in_;
  SheetState state_;
  const std::size_t max_depth_;
  std::string buf_;
  std::size_t begin_ = 0, end_ = 0;  // the unread bytes of buf_
  std::size_t consumed_ = 0;         // bytes dropped from the front of buf_ so far
  bool eof_ = false;
  bool failed_ = false;
  bool seen_root_ = false;
  std::vector<std::string> open_;    // names of the open elements, reused
  std::size_t depth_ = 0;
  std::vector<AttrView> attrs_;      // reused
  // Attribute values with references, decoded one after the other into
  // decoded_, and where each lies; reused.
  struct Decoded {
    std::size_t attr, offset, size;
  };
  std::string decoded_;
  std::vector<Decoded> decoded_at_;
  std::string text_;                 // decoded text, reused
};

Error SheetScanner::Fill(const Context& ctx, std::size_t want) {
  // The cells read so far may refer to the bytes about to move.
  state_.KeepTexts();
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    consumed_ += begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  // Reads go in pieces of at least a quarter chunk, or half the buffer of
  // a small sheet.
  if (want + std::min(kChunk / 4, buf_.size() / 2) > buf_.size()) {
    if (want > kMaxToken) return Malformed("a tag or text run longer than the reader's limit");
    buf_.resize(std::min(kMaxToken + kChunk, std::max(buf_.size() * 2, want + kChunk)));
  }
  while (!eof_ && end_ < buf_.size()) {
    auto n = in_->Read(ctx, std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) return n.error();
    if (*n == 0) {
      eof_ = true;
      break;
    }
    end_ += *n;
    if (end_ - begin_ > want) break;
  }
  return {};
}

Result<std::size_t> SheetScanner::FindFrom(const Context& ctx, std::size_t from, std::string_view needle) {
  for (;;) {
    const std::string_view unread(buf_.data() + begin_, end_ - begin_);
    const auto at = unread.find(needle, from);
    if (at != std::string_view::npos) return at;
    if (eof_) return std::string_view::npos;
    const std::size_t have = end_ - begin_;
    from = have >= needle.size() ? have - needle.size() + 1 : 0;
    if (auto err = Fill(ctx, have + MoreWanted()); err) return Fail(err);
  }
}

Error SheetScanner::StartTag(std::string_view tag, bool& row_done) {
  // tag is what lies between "<" and ">".
  bool empty = false;
  if (!tag.empty() && tag.back() == '/') {
    empty = true;
    tag.remove_suffix(1);
  }
  std::size_t i = 0;
  while (i < tag.size() && !IsSpace(tag[i])) ++i;
  const std::string_view name = tag.substr(0, i);
  if (name.empty()) return Malformed("a tag without a name");
  if (depth_ == 0 && seen_root_) return Malformed("content after the root element");
  attrs_.clear();
  decoded_.clear();
  decoded_at_.clear();
  while (true) {
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    if (i == tag.size()) break;
    const std::size_t name_begin = i;
    while (i < tag.size() && tag[i] != '=' && !IsSpace(tag[i])) ++i;
    const std::string_view attr = tag.substr(name_begin, i - name_begin);
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    if (attr.empty() || i == tag.size() || tag[i] != '=') return Malformed("an attribute without a value");
    ++i;
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    if (i == tag.size() || (tag[i] != '"' && tag[i] != '\'')) return Malformed("an attribute value without quotes");
    const char quote = tag[i++];
    const auto close = FindByte(tag, quote, i);
    if (close == std::string_view::npos) return Malformed("an attribute value left open");
    std::string_view value = tag.substr(i, close - i);
    i = close + 1;
    if (HasEither(value, '<', '&')) {
      if (FindByte(value, '<') != std::string_view::npos) return Malformed("\"<\" in an attribute value");
      // Decoded values go to one buffer that later values may grow (and
      // move): their views are taken only once the whole tag is read.
      const std::size_t at = decoded_.size();
      if (!AppendDecoded(decoded_, value)) return Malformed("an unknown reference in an attribute value");
      decoded_at_.push_back({attrs_.size(), at, decoded_.size() - at});
    }
    attrs_.push_back({attr, value});
  }
  for (const auto& d : decoded_at_) attrs_[d.attr].value = std::string_view(decoded_).substr(d.offset, d.size);
  return OpenElement(name, empty, row_done);
}

std::size_t SheetScanner::PlainAttributes(std::string_view at, std::size_t i, bool& empty) {
  attrs_.clear();
  return ScanPlainAttributes(at, i, empty, [this](std::string_view name, std::string_view value) {
    attrs_.push_back({name, value});
  });
}

Error SheetScanner::PlainStartTag(std::string_view at, std::size_t& used, bool& row_done) {
  used = 0;
  std::size_t i = 1;
  while (i < at.size() && IsPlainNameByte(at[i])) ++i;
  const std::string_view name = at.substr(1, i - 1);
  if (name.empty()) return {};
  bool empty = false;
  i = PlainAttributes(at, i, empty);
  if (i == 0) return {};
  if (depth_ == 0 && seen_root_) return Malformed("content after the root element");
  used = i;
  return OpenElement(name, empty, row_done);
}

Error SheetScanner::PlainCell(std::string_view at, std::size_t& used) {
  used = 0;
  // The cell and its value open two levels below the row.
  if (depth_ + 1 >= max_depth_) return {};
  bool empty = false;
  CellAttrs attrs;
  const std::size_t tag_end = ScanPlainAttributes(
      at, 2, empty, [&attrs](std::string_view name, std::string_view value) { attrs.Set(name, value); });
  if (tag_end == 0 || empty) return {};
  const std::string_view rest(at.data() + tag_end, at.size() - tag_end);  // tag_end <= at.size()
  if (rest.size() < 11 || rest[0] != '<' || rest[1] != 'v' || rest[2] != '>') return {};
  // The value runs to the first "<", without references or carriage
  // returns (which AppendDecoded replaces).
  const std::size_t lt = FindPlainEnd(rest, 3, '<', '&', '\r');
  if (lt == std::string_view::npos || rest.size() - lt < 8) return {};
  const char* close = rest.data() + lt;
  if (close[1] != '/' || close[2] != 'v' || close[3] != '>' || close[4] != '<' || close[5] != '/' ||
      close[6] != 'c' || close[7] != '>') {
    return {};
  }
  const std::string_view text(rest.data() + 3, lt - 3);
  // The events the general path sends for the same markup, in one call.
  if (auto err = state_.PlainCell(attrs, text); err) return err;
  used = tag_end + lt + 8;
  return {};
}

Error SheetScanner::OpenElement(std::string_view name, bool empty, bool& row_done) {
  seen_root_ = true;
  if (auto err = state_.Start(LocalName(name), attrs_); err) return err;
  if (empty) return state_.End(LocalName(name), row_done);
  if (depth_ >= max_depth_) {
    return LimitExceededError(fmt::format("elements nest deeper than {} in {}", max_depth_, in_->name()));
  }
  if (open_.size() <= depth_) open_.emplace_back();
  open_[depth_++].assign(name.data(), name.size());
  return {};
}

Error SheetScanner::PlainValue(std::string_view at, std::size_t& used) {
  used = 0;
  if (at.size() < 7 || at[2] != '>' || depth_ >= max_depth_) return {};
  const std::string_view rest = at.substr(3);
  const std::size_t lt = FindPlainEnd(rest, 0, '<', '&', '\r');
  if (lt == std::string_view::npos || rest.compare(lt, 4, "</v>") != 0) return {};
  const std::string_view text = rest.substr(0, lt);
  bool row_done = false;
  if (auto err = state_.Start("v", {}); err) return err;
  if (!text.empty()) {
    if (auto err = state_.Text(text); err) return err;
  }
  if (auto err = state_.End("v", row_done); err) return err;
  used = 3 + lt + 4;
  return {};
}

Error SheetScanner::EndTag(std::string_view tag, bool& row_done) {
  while (!tag.empty() && IsSpace(tag.back())) tag.remove_suffix(1);
  if (depth_ == 0 || open_[depth_ - 1] != tag) return Malformed("a closing tag that does not match");
  --depth_;
  return state_.End(LocalName(tag), row_done);
}

Result<bool> SheetScanner::NextRow(const Context& ctx) {
  if (failed_) return Fail(Error::New("the sheet read has already failed"));
  auto fail = [this](Error err) {
    failed_ = true;
    return Fail(std::move(err));
  };
  for (;;) {
    // 1. Text up to the next "<".
    // Tags mostly follow each other directly, and values are short.
    std::size_t lt = std::string_view::npos;
    if (begin_ < end_) {
      lt = FindByte(std::string_view(buf_.data() + begin_, std::min(end_ - begin_, kShortSpan)), '<');
    }
    if (lt == std::string_view::npos) {
      TRY_ASSIGN(lt, FindFrom(ctx, 0, "<"), "reading the sheet failed");
    }
    if (lt == std::string_view::npos) {
      const std::string_view rest(buf_.data() + begin_, end_ - begin_);
      for (char c : rest) {
        if (!IsSpace(c)) return fail(Malformed("text outside the root element"));
      }
      begin_ = end_;
      if (depth_ != 0 || !seen_root_) return fail(Malformed("the part ends inside an element"));
      return false;
    }
    if (lt > 0) {
      const std::string_view text(buf_.data() + begin_, lt);
      if (state_.collecting()) {
        // A value without references or carriage returns (which
        // AppendDecoded replaces) goes as it is.
        std::string_view decoded = text;
        if (HasEither(text, '&', '\r')) {
          text_.clear();
          if (!AppendDecoded(text_, text)) return fail(Malformed("an unknown reference in text"));
          decoded = text_;
        }
        if (auto err = state_.Text(decoded); err) return fail(err);
      } else if (depth_ == 0) {
        for (char c : text) {
          if (!IsSpace(c)) return fail(Malformed("text outside the root element"));
        }
      }
      begin_ += lt;
    }
    // 2. The markup that begins there.
    if (end_ - begin_ < 9) {
      if (auto err = Fill(ctx, 9); err) return fail(err);
    }
    const std::string_view at(buf_.data() + begin_, end_ - begin_);
    bool row_done = false;
    const char second = at.size() > 1 ? at[1] : '\0';
    // The commonest markup of a sheet, read without the general tokenizer
    // when it is written in its plain form (the events are those the
    // general path sends for it): a cell's "<v>value</v>", the end tags of
    // values, cells and rows, and start tags.
    if (second == 'c' && at.size() > 2 && at[2] == ' ' && state_.in_row()) {
      std::size_t used = 0;
      if (auto err = PlainCell(at, used); err) return fail(err);
      if (used > 0) {
        begin_ += used;
        continue;
      }
    }
    if (second == 'v' && state_.in_cell()) {
      std::size_t used = 0;
      if (auto err = PlainValue(at, used); err) return fail(err);
      if (used > 0) {
        begin_ += used;
        continue;
      }
    }
    if (second == '/') {
      const std::string& open = depth_ > 0 ? open_[depth_ - 1] : kNoName;
      if (IsHotEndTag(at, open)) {
        --depth_;
        if (auto err = state_.End(open, row_done); err) return fail(err);
        begin_ += open.size() + 3;
        if (row_done) return true;
        continue;
      }
    } else if (second != '?' && second != '!') {
      std::size_t used = 0;
      if (auto err = PlainStartTag(at, used, row_done); err) return fail(err);
      if (used > 0) {
        begin_ += used;
        if (row_done) return true;
        continue;
      }
    }
    if (second != '?' && second != '!') {
      // A start or end tag: find its ">" outside quoted attribute values.
      std::size_t close = 1;
      char quote = 0;
      for (;;) {
        const std::string_view unread(buf_.data() + begin_, end_ - begin_);
        while (close < unread.size()) {
          const char c = unread[close];
          if (quote != 0) {
            // The rest of the value at once.
            const std::size_t q = FindByte(unread, quote, close);
            if (q == std::string_view::npos) {
              close = unread.size();
              break;
            }
            close = q;
            quote = 0;
          } else if (c == '"' || c == '\'') {
            quote = c;
          } else if (c == '>') {
            break;
          } else if (c == '<') {
            return fail(Malformed("\"<\" inside a tag"));
          }
          ++close;
        }
        if (close < unread.size()) break;
        if (eof_) return fail(Malformed("the part ends inside a tag"));
        if (auto err = Fill(ctx, unread.size() + MoreWanted()); err) return fail(err);
      }
      const std::string_view tag(buf_.data() + begin_ + 1, close - 1);
      Error err = tag.starts_with('/') ? EndTag(tag.substr(1), row_done) : StartTag(tag, row_done);
      if (err) return fail(err);
      begin_ += close + 1;
    } else if (at.starts_with("<?")) {
      TRY_ASSIGN(const std::size_t close, FindFrom(ctx, 2, "?>"), "reading the sheet failed");
      if (close == std::string_view::npos) return fail(Malformed("a processing instruction left open"));
      begin_ += close + 2;
    } else if (at.starts_with("<!--")) {
      TRY_ASSIGN(const std::size_t close, FindFrom(ctx, 4, "-->"), "reading the sheet failed");
      if (close == std::string_view::npos) return fail(Malformed("a comment left open"));
      begin_ += close + 3;
    } else if (at.starts_with("<![CDATA[")) {
      TRY_ASSIGN(const std::size_t close, FindFrom(ctx, 9, "]]>"), "reading the sheet failed");
      if (close == std::string_view::npos) return fail(Malformed("a CDATA section left open"));
      if (state_.collecting()) {
        if (auto err = state_.Text(std::string_view(buf_.data() + begin_ + 9, close - 9)); err) return fail(err);
      }
      begin_ += close + 3;
    } else {
      return fail(Error::New("XML with a document type declaration (entities) is refused"));
    }
    if (row_done) return true;
  }
}

// True when the part's start says UTF-8: a UTF-8 byte-order mark, no
// declaration, or a declaration without an encoding or with UTF-8 or ASCII.
bool DeclaresUtf8(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) return true;
  if (!head.starts_with("<?xml")) return !head.empty() && head[0] == '<';
  const auto end = head.find("?>");
  const std::string_view decl = head.substr(0, end);
  const auto enc = decl.find("encoding");
  if (enc == std::string_view::npos) return true;
  auto quote = decl.find_first_of("\"'", enc);
  if (quote == std::string_view::npos) return false;
  const auto close = decl.find(decl[quote], quote + 1);
  if (close == std::string_view::npos) return false;
  std::string name(decl.substr(quote + 1, close - quote - 1));
  for (auto& c : name) c = static_cast<char>(c | 0x20);
  return name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii";
}

}  // namespace

Result<std::unique_ptr<RowSource>> NewScannerIfUtf8(const Context& ctx, std::unique_ptr<ZipEntryReader> in,
                                                    const Options& options, const SharedStrings& strings) {
  auto scanner = std::make_unique<SheetScanner>(std::move(in), options, strings);
  if (auto err = scanner->Prime(ctx); err) return Fail(err);
  if (!DeclaresUtf8(scanner->head())) return std::unique_ptr<RowSource>();
  return std::unique_ptr<RowSource>(std::move(scanner));
}

}  // namespace platform::xlsx::internal
