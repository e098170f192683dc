#pragma once

// Reading JSON values one at a time from a byte stream: a body made of
// several JSON values one after another (white space between them, no
// separators needed), and the elements of one large array, without holding
// more of the input than one value and one read buffer.
//
//   io::StringReader body(text);
//   StreamReader reader(body);
//   while (true) {
//     auto next = reader.Next(ctx);         // Result<std::optional<Value>>
//     if (!next) return next.error();       // malformed or truncated input
//     if (!*next) break;                    // clean end of the input
//     use(**next);
//   }

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/io/reader.h"
#include "platform/json/shape.h"
#include "platform/json/value.h"

namespace platform::json {

// Reads JSON values from a byte stream, which must outlive the reader.
// Not thread-safe; owned by one task at a time.
class StreamReader final {
 public:
  explicit StreamReader(io::Reader& source);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The next value of the input; std::nullopt when only white space is left.
  // Fails on malformed JSON, with io::ErrUnexpectedEOF when the input ends
  // inside a value, and with the source's error when reading fails (reads
  // use ctx). After a failure the reader must not be used further.
  Result<std::optional<Value>> Next(const Context& ctx);
  // The same, building only what `shape` describes (see shape.h): the
  // members a record does not bind are read over and dropped. The input is
  // checked for well-formed JSON throughout, dropped parts included.
  Result<std::optional<Value>> Next(const Context& ctx, const Shape& shape);

  // Reads the opening bracket of an array that is the next value of the
  // input; NextElement then gives its elements. Fails with io::ErrEOF at the
  // end of the input and with an error when the next value is not an array.
  [[nodiscard]] Error BeginArray(const Context& ctx);
  // The next element of the array opened by BeginArray; std::nullopt after
  // its closing bracket, after which Next continues with the values that
  // follow the array. Fails on malformed input as Next does.
  Result<std::optional<Value>> NextElement(const Context& ctx);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::json
