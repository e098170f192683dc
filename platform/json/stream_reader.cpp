#include "platform/json/stream_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "platform/json/internal/from_boost.h"

namespace platform::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

boost::json::parse_options Options() {
  boost::json::parse_options opts;
  opts.max_depth = 256;
  return opts;
}

}  // namespace

class StreamReader::Impl {
 public:
  explicit Impl(io::Reader& source) : source_(source), parser_({}, Options()) {}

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
        parser_.finish(ec);
        if (ec == boost::json::error::incomplete) return Fail(io::ErrUnexpectedEOF);
        if (ec) return Fail(Error::New("json: " + ec.message()));
        break;
      }
      pos_ += parser_.write_some(buf_.data() + pos_, len_ - pos_, ec);
      if (ec) return Fail(Error::New("json: " + ec.message()));
    }
    return internal::FromBoost(parser_.release());
  }

  io::Reader& source_;
  boost::json::stream_parser parser_;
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
