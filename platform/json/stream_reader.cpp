#include "platform/json/stream_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

namespace platform::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

boost::json::parse_options Options() {
  boost::json::parse_options opts;
  opts.max_depth = 256;
  return opts;
}

// Builds our Value straight from the parser's events, so that a document is
// held once while it is read: texts and keys grow as their pieces arrive,
// and containers are filled in place.
class ValueBuilder {
 public:
  // The parser's limits: no document under the body caps comes near them.
  static constexpr std::size_t max_object_size = std::size_t(-1) >> 1;
  static constexpr std::size_t max_array_size = std::size_t(-1) >> 1;
  static constexpr std::size_t max_key_size = std::size_t(-1) >> 1;
  static constexpr std::size_t max_string_size = std::size_t(-1) >> 1;

  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;

  bool on_document_begin(ec_t&) {
    root_ = Value();
    open_.clear();
    key_.clear();
    text_.clear();
    return true;
  }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    open_.push_back(Add(Value(Array())));
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    open_.pop_back();
    return true;
  }
  bool on_object_begin(ec_t&) {
    open_.push_back(Add(Value(Object())));
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    open_.pop_back();
    return true;
  }
  bool on_string_part(sv_t s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv_t s, std::size_t, ec_t&) {
    text_.append(s.data(), s.size());
    Add(Value(std::move(text_)));
    text_ = std::string();
    return true;
  }
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv_t s, std::size_t, ec_t&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(sv_t, ec_t&) { return true; }
  bool on_int64(std::int64_t i, sv_t, ec_t&) {
    Add(Value(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, sv_t, ec_t&) {
    Add(Value(u));
    return true;
  }
  bool on_double(double d, sv_t, ec_t&) {
    Add(Value(d));
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    Add(Value(b));
    return true;
  }
  bool on_null(ec_t&) {
    Add(Value());
    return true;
  }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  // The finished document; the builder is empty after.
  Value Release() { return std::move(root_); }

 private:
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

  Value root_;
  std::vector<Value*> open_;  // the open arrays and objects, outermost first
  std::string key_;           // the key of the member whose value comes next
  std::string text_;          // the text being read
};

}  // namespace

class StreamReader::Impl {
 public:
  explicit Impl(io::Reader& source) : source_(source), parser_(Options()) {}

  Result<std::optional<Value>> Next(const Context& ctx) {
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

Result<std::optional<Value>> StreamReader::Next(const Context& ctx) { return impl_->Next(ctx); }
Error StreamReader::BeginArray(const Context& ctx) { return impl_->BeginArray(ctx); }
Result<std::optional<Value>> StreamReader::NextElement(const Context& ctx) {
  return impl_->NextElement(ctx);
}

}  // namespace platform::json
