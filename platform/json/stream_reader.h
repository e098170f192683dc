#pragma once

// Reading JSON values one at a time from a byte stream: a body made of
// several JSON values one after another (white space between them, no
// separators needed), and the elements of one large array, without holding
// more of the input than one value and one read buffer.
//
//   StringSource body(text);
//   StreamReader reader(body);
//   while (true) {
//     auto next = reader.Next();            // Result<std::optional<Value>>
//     if (!next) return next.error();       // malformed or truncated input
//     if (!*next) break;                    // clean end of the input
//     use(**next);
//   }

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace platform::json {

// The input ended before its first value: "EOF".
extern const Error ErrEOF;
// The input ended inside a value: "unexpected EOF".
extern const Error ErrUnexpectedEOF;

// A source of bytes read in order, such as a request body.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most out.size() bytes into out and returns how many were read;
  // 0 means the end of the input. A failure is returned as it is by the
  // reader that called Read.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> out) = 0;
};

// Bytes held in memory; `data` must outlive the source. max_read limits each
// Read, to feed a reader in small pieces. Not thread-safe.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view data, std::size_t max_read = SIZE_MAX)
      : data_(data), max_read_(max_read) {}
  Result<std::size_t> Read(std::span<char> out) override;

 private:
  std::string_view data_;
  const std::size_t max_read_;
};

// Reads JSON values from a ByteSource, which must outlive the reader.
// Not thread-safe; owned by one task at a time.
class StreamReader final {
 public:
  explicit StreamReader(ByteSource& source);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The next value of the input; std::nullopt when only white space is left.
  // Fails on malformed JSON, with ErrUnexpectedEOF when the input ends inside
  // a value, and with the source's error when reading fails. After a failure
  // the reader must not be used further.
  Result<std::optional<Value>> Next();

  // Reads the opening bracket of an array that is the next value of the
  // input; NextElement then gives its elements. Fails with ErrEOF at the end
  // of the input and with an error when the next value is not an array.
  [[nodiscard]] Error BeginArray();
  // The next element of the array opened by BeginArray; std::nullopt after
  // its closing bracket, after which Next continues with the values that
  // follow the array. Fails on malformed input as Next does.
  Result<std::optional<Value>> NextElement();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::json
