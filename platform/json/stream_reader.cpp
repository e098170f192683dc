#include "platform/json/stream_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/json/bind.h"
#include "platform/strings/parse_float.h"
#include <boost/json/error.hpp>

namespace platform::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

boost::json::parse_options Options() {
  boost::json::parse_options opts;
  opts.max_depth = 256;
  return opts;
}

// A text too long for a string's growth by doubling, which copies it into a
// new block each time and may leave the old blocks resident in the
// allocator. It is kept in an anonymous mapping that grows in place, then
// copied into a string of its exact size while the mapping is given back
// piece by piece: the text is resident about once throughout.
class LongText {
 public:
  LongText() = default;
  ~LongText() { Clear(); }
  LongText(const LongText&) = delete;
  LongText& operator=(const LongText&) = delete;

  bool empty() const { return size_ == 0; }

  // Throws std::bad_alloc when the mapping cannot grow, as a string does.
  void Append(const char* p, std::size_t n) {
    if (size_ + n > cap_) Grow(size_ + n);
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }

  // Drops the text.
  void Clear() {
    if (data_) ::munmap(data_, cap_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

  // The text as a string; empty after.
  std::string Take() {
    std::string out;
    out.resize_and_overwrite(size_, [this](char* dst, std::size_t n) {
      for (std::size_t off = 0; off < n; off += kStep) {
        const std::size_t step = std::min(kStep, n - off);
        std::memcpy(dst + off, data_ + off, step);
        if (step == kStep) ::madvise(data_ + off, kStep, MADV_DONTNEED);
      }
      return n;
    });
    Clear();
    return out;
  }

 private:
  static constexpr std::size_t kStep = std::size_t(1) << 20;

  void Grow(std::size_t need) {
    const std::size_t cap = std::max(2 * cap_, (need + kStep - 1) / kStep * kStep);
    void* p = data_ ? ::mremap(data_, cap_, cap, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = cap;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Of equal keys in an object the last value counts, in the place of the
// first, as the parser's own objects keep them.
void DropDuplicateKeys(Object& o) {
  if (o.size() < 2) return;
  std::vector<bool> dropped;
  auto drop = [&](std::size_t first, std::size_t i) {
    if (dropped.empty()) dropped.resize(o.size());
    o[first].second = std::move(o[i].second);
    dropped[i] = true;
  };
  if (o.size() <= 16) {
    for (std::size_t i = 1; i < o.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if ((dropped.empty() || !dropped[j]) && o[j].first == o[i].first) {
          drop(j, i);
          break;
        }
      }
    }
  } else {
    // Keys do not move until the end, so views of them stay valid.
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(o.size());
    for (std::size_t i = 0; i < o.size(); ++i) {
      auto [at, added] = first.try_emplace(o[i].first, i);
      if (!added) drop(at->second, i);
    }
  }
  if (dropped.empty()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) o[kept] = std::move(o[i]);
    ++kept;
  }
  o.erase(o.begin() + static_cast<std::ptrdiff_t>(kept), o.end());
}

// Builds our Value straight from the parser's events, so that a document is
// held once while it is read: texts and keys grow as their pieces arrive,
// and containers are filled in place. Given a shape, it builds only what the
// shape describes: a dropped member costs no allocation however large it is.
class ValueBuilder {
 public:
  // The parser's limits: no document under the body caps comes near them.
  static constexpr std::size_t max_object_size = std::size_t(-1) >> 1;
  static constexpr std::size_t max_array_size = std::size_t(-1) >> 1;
  static constexpr std::size_t max_key_size = std::size_t(-1) >> 1;
  static constexpr std::size_t max_string_size = std::size_t(-1) >> 1;

  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;

  // The shape of the next document; nullptr builds it whole.
  void set_shape(const Shape* shape) { root_shape_ = Normal(shape); }

  bool on_document_begin(ec_t&) {
    root_ = Value();
    open_.clear();
    shapes_.clear();
    key_.clear();
    number_.clear();
    text_.clear();
    long_text_.Clear();
    member_shape_ = nullptr;
    drop_next_ = false;
    skipped_ = 0;
    return true;
  }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return Begin(Value(Array()), Kind::kArray); }
  bool on_array_end(std::size_t, ec_t&) {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    open_.pop_back();
    shapes_.pop_back();
    return true;
  }
  bool on_object_begin(ec_t&) { return Begin(Value(Object()), Kind::kObject); }
  bool on_object_end(std::size_t, ec_t&) {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    DropDuplicateKeys(open_.back()->as_object());
    open_.pop_back();
    shapes_.pop_back();
    return true;
  }
  bool on_string_part(sv_t s, std::size_t, ec_t&) {
    if (skipped_ == 0 && !drop_next_) AppendText(s);
    return true;
  }
  bool on_string(sv_t s, std::size_t, ec_t&) {
    if (DropScalar()) return true;
    AppendText(s);
    if (long_text_.empty()) {
      Add(Value(std::move(text_)));
      text_ = std::string();
    } else {
      Add(Value(long_text_.Take()));
    }
    return true;
  }
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    if (skipped_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv_t s, std::size_t, ec_t&) {
    if (skipped_ > 0) return true;
    key_.append(s.data(), s.size());
    const Shape* object = shapes_.back();
    member_shape_ = nullptr;
    if (object == nullptr) return true;
    if (object->kind == Shape::Kind::kMap) {
      member_shape_ = Normal(&object->element());
    } else {
      // A record: the member is built only when the binding will match it.
      const std::size_t index = internal::MatchField(object->names, key_);
      if (index == object->names.size()) {
        drop_next_ = true;
        key_.clear();
      } else {
        member_shape_ = Normal(&object->members[index]());
      }
    }
    return true;
  }
  // The text of a number that spans reads arrives in parts before its last
  // one; a double is read again from its whole text (below).
  bool on_number_part(sv_t s, ec_t&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, sv_t, ec_t&) {
    number_.clear();
    if (DropScalar()) return true;
    Add(Value(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, sv_t, ec_t&) {
    number_.clear();
    if (DropScalar()) return true;
    Add(Value(u));
    return true;
  }
  // Boost's own conversion may miss the nearest double by one unit in the
  // last place, differently when the number was split between reads, so
  // the value of a body would depend on how its bytes arrived. The text is
  // read again, rounded to nearest; Boost's value stays only for a
  // magnitude too large for a double.
  bool on_double(double d, sv_t s, ec_t&) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    const bool drop = DropScalar();
    if (!drop) {
      if (auto exact = strings::ParseFloat(text)) d = *exact;
    }
    number_.clear();
    if (drop) return true;
    Add(Value(d));
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    if (DropScalar()) return true;
    Add(Value(b));
    return true;
  }
  bool on_null(ec_t&) {
    if (DropScalar()) return true;
    Add(Value());
    return true;
  }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  // The finished document; the builder is empty after.
  Value Release() { return std::move(root_); }

 private:
  // A shape that builds everything is kept as nullptr.
  static const Shape* Normal(const Shape* shape) {
    return shape == nullptr || shape->kind == Shape::Kind::kAny ? nullptr : shape;
  }

  // Whether a list (kArray) or an object (kObject) is what a value of this
  // shape binds; any other is only named in the binding's error.
  static bool Takes(const Shape* shape, Kind kind) {
    if (shape == nullptr) return true;
    switch (shape->kind) {
      case Shape::Kind::kList:
        return kind == Kind::kArray;
      case Shape::Kind::kRecord:
      case Shape::Kind::kMap:
        return kind == Kind::kObject;
      default:
        return shape->kind == Shape::Kind::kAny;
    }
  }

  // The shape of the value now starting (nullptr: build it whole).
  const Shape* NextShape() const {
    if (open_.empty()) return root_shape_;
    if (open_.back()->kind() == Kind::kObject) return member_shape_;
    const Shape* list = shapes_.back();
    return list == nullptr ? nullptr : Normal(&list->element());
  }

  // Whether the scalar now read is dropped: it lies inside a dropped value,
  // or it is the value of a member the shape leaves out.
  bool DropScalar() {
    if (skipped_ > 0) return true;
    if (!drop_next_) return false;
    drop_next_ = false;
    return true;
  }

  // Opens a list or an object: dropped whole when it is a member the shape
  // leaves out, kept empty when its shape binds another kind, else built.
  bool Begin(Value empty, Kind kind) {
    if (skipped_ > 0 || drop_next_) {
      drop_next_ = false;
      ++skipped_;
      return true;
    }
    const Shape* shape = NextShape();
    Value* v = Add(std::move(empty));
    if (!Takes(shape, kind)) {
      skipped_ = 1;
      return true;
    }
    open_.push_back(v);
    shapes_.push_back(shape);
    return true;
  }

  // Places v where the document stands: as the root, the next element of
  // the open array, or the open object's member under the key just read.
  // The place stays valid while v is open: its container grows only after
  // v is closed.
  Value* Add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.kind() == Kind::kArray) return &parent.as_array().emplace_back(std::move(v));
    Member& m = parent.as_object().emplace_back(std::move(key_), std::move(v));
    key_ = std::string();
    return &m.second;
  }

  // Texts past this size move to long_text_.
  static constexpr std::size_t kLongText = std::size_t(1) << 20;

  void AppendText(sv_t s) {
    if (long_text_.empty() && text_.size() + s.size() <= kLongText) {
      text_.append(s.data(), s.size());
      return;
    }
    if (!text_.empty()) {
      long_text_.Append(text_.data(), text_.size());
      text_ = std::string();
    }
    long_text_.Append(s.data(), s.size());
  }

  Value root_;
  const Shape* root_shape_ = nullptr;
  std::vector<Value*> open_;  // the open arrays and objects, outermost first
  std::vector<const Shape*> shapes_;  // the shape of each of open_
  const Shape* member_shape_ = nullptr;  // the shape of the member whose key was just read
  bool drop_next_ = false;    // the member whose key was just read is dropped
  std::size_t skipped_ = 0;   // depth inside lists and objects whose contents are dropped
  std::string key_;           // the key of the member whose value comes next
  std::string number_;        // the parts of a number split between reads
  std::string text_;          // the text being read, while it is short
  LongText long_text_;        // the text being read, once it is long
};

}  // namespace

// The document is built by the stream reader's builder, so that its doubles
// are read to the nearest as the stream's are: Boost's own conversion
// misses some by one unit in the last place.
Result<Value> Parse(std::string_view text) {
  boost::json::basic_parser<ValueBuilder> parser(Options());
  boost::system::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail(Error::New(ec.message()));
  return parser.handler().Release();
}

class StreamReader::Impl {
 public:
  explicit Impl(io::Reader& source) : source_(source), parser_(Options()) {}

  Result<std::optional<Value>> Next(const Context& ctx, const Shape* shape) {
    parser_.handler().set_shape(shape);
    if (array_ != ArrayState::kNone) return Fail(Error::New("json: Next inside an open array"));
    auto next = PeekByte(ctx);
    if (!next) return Fail(next.error());
    if (!*next) return std::nullopt;
    auto v = ParseValue(ctx);
    if (!v) return Fail(v.error());
    return std::move(*v);
  }

  Error BeginArray(const Context& ctx) {
    if (array_ != ArrayState::kNone) return Error::New("json: BeginArray inside an open array");
    auto next = PeekByte(ctx);
    if (!next) return next.error();
    if (!*next) return io::ErrEOF;
    if (**next != '[') return Errorf("json: invalid character '{}' looking for an array", **next);
    ++pos_;
    array_ = ArrayState::kFirst;
    return {};
  }

  Result<std::optional<Value>> NextElement(const Context& ctx) {
    if (array_ == ArrayState::kNone) return Fail(Error::New("json: NextElement outside an array"));
    auto next = PeekByte(ctx);
    if (!next) return Fail(next.error());
    if (!*next) return Fail(io::ErrUnexpectedEOF);
    if (**next == ']') {
      ++pos_;
      array_ = ArrayState::kNone;
      return std::nullopt;
    }
    if (array_ == ArrayState::kRest) {
      if (**next != ',') {
        return Fail(Errorf("json: invalid character '{}' after array element", **next));
      }
      ++pos_;
      next = PeekByte(ctx);
      if (!next) return Fail(next.error());
      if (!*next) return Fail(io::ErrUnexpectedEOF);
    }
    parser_.handler().set_shape(nullptr);
    auto v = ParseValue(ctx);
    if (!v) return Fail(v.error());
    array_ = ArrayState::kRest;
    return std::move(*v);
  }

 private:
  enum class ArrayState {
    kNone,   // not inside an array opened by BeginArray
    kFirst,  // after the opening bracket, before any element
    kRest,   // after an element
  };

  // Makes sure an unread byte is buffered; false at the end of the input.
  Result<bool> Fill(const Context& ctx) {
    if (pos_ < len_) return true;
    if (eof_) return false;
    auto n = source_.Read(ctx, std::span<char>(buf_));
    if (!n) return Fail(n.error());
    pos_ = 0;
    len_ = *n;
    if (len_ == 0) eof_ = true;
    return len_ > 0;
  }

  // Skips white space; the next byte, left unread, or nullopt at the end.
  Result<std::optional<char>> PeekByte(const Context& ctx) {
    while (true) {
      auto more = Fill(ctx);
      if (!more) return Fail(more.error());
      if (!*more) return std::nullopt;
      while (pos_ < len_ && IsSpace(buf_[pos_])) ++pos_;
      if (pos_ < len_) return buf_[pos_];
    }
  }

  // Parses one value starting at the next unread byte, which is not white space.
  Result<Value> ParseValue(const Context& ctx) {
    parser_.reset();
    boost::system::error_code ec;
    while (!parser_.done()) {
      auto more = Fill(ctx);
      if (!more) return Fail(more.error());
      if (!*more) {
        parser_.write_some(false, nullptr, 0, ec);
        if (ec == boost::json::error::incomplete) return Fail(io::ErrUnexpectedEOF);
        if (ec) return Fail(Error::New("json: " + ec.message()));
        break;
      }
      pos_ += parser_.write_some(true, buf_.data() + pos_, len_ - pos_, ec);
      if (ec) return Fail(Error::New("json: " + ec.message()));
    }
    return parser_.handler().Release();
  }

  io::Reader& source_;
  boost::json::basic_parser<ValueBuilder> parser_;
  std::array<char, 16 * 1024> buf_;
  std::size_t pos_ = 0;  // next unread byte of buf_
  std::size_t len_ = 0;  // bytes held in buf_
  bool eof_ = false;
  ArrayState array_ = ArrayState::kNone;
};

StreamReader::StreamReader(io::Reader& source) : impl_(std::make_unique<Impl>(source)) {}
StreamReader::~StreamReader() = default;

Result<std::optional<Value>> StreamReader::Next(const Context& ctx) {
  return impl_->Next(ctx, nullptr);
}
Result<std::optional<Value>> StreamReader::Next(const Context& ctx, const Shape& shape) {
  return impl_->Next(ctx, &shape);
}
Error StreamReader::BeginArray(const Context& ctx) { return impl_->BeginArray(ctx); }
Result<std::optional<Value>> StreamReader::NextElement(const Context& ctx) {
  return impl_->NextElement(ctx);
}

}  // namespace platform::json
