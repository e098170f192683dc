#pragma once

// Writer appends JSON text to a string with the plugin protocol's encoding
// rules: `<`, `>`, `&`, U+2028 and U+2029 escaped as \u sequences, control
// characters as short or \u00XX escapes, invalid UTF-8 as \ufffd, other
// non-ASCII characters as they are; floats as the shortest text that reads
// back to the same value, in exponent form below 1e-6 or from 1e21 on.
// Commas and colons are placed by the writer. Not thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace platform::json {

// Payload of the error for a float that JSON cannot express (NaN or an
// infinity); its text is "json: unsupported value: NaN" (or +Inf, -Inf).
struct UnsupportedValueError {};
bool IsUnsupportedValue(const Error& err);

class Writer {
 public:
  // Appends to *out; `out` must outlive the writer.
  explicit Writer(std::string* out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the current object.
  void Key(std::string_view name);

  void String(std::string_view text);
  // A member of the current object whose value is a text: the same as
  // Key(name) then String(text), in one step.
  void StringMember(std::string_view name, std::string_view text);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // A 64-bit float. A non-finite value writes nothing and makes error()
  // report an UnsupportedValueError.
  void Double(double v);
  // A 32-bit float, formatted with 32-bit precision.
  void Float(float v);
  void Bool(bool v);
  void Null();
  // Already-encoded JSON, copied as it is.
  void Raw(std::string_view json);

  // Records a failure found by a caller (for example a value with its own
  // encoding that cannot be expressed); only the first failure is kept.
  void Fail(Error err);

  // The first failure of this writer, empty when all went well.
  const Error& error() const { return err_; }

  // A position in the output that Rewind can return to.
  struct Mark {
    std::size_t size = 0;
    std::size_t depth = 0;
    bool first = false;
    bool after_key = false;
    Error err;
  };
  // The current position. Between Position() and Rewind() the caller must
  // close every container it opened.
  Mark Position() const;
  // Drops everything written since mark was taken, including any failure
  // recorded since then, so that the value can be written again.
  void Rewind(const Mark& mark);

 private:
  // The comma before a value, unless it follows a key or opens its container.
  void BeforeValue() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_->push_back(',');
      first_.back() = false;
    }
  }

  std::string* const out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  Error err_;
};

// Appends text as a JSON string literal with the escapes above.
void AppendQuoted(std::string* out, std::string_view text);
// Appends raw as it is, then text as AppendQuoted does: a member's
// already-encoded `,"key":` and its value in one step.
void AppendQuotedAfter(std::string* out, std::string_view raw, std::string_view text);
// Appends the protocol's text form of a float; false when it is not finite.
bool AppendDouble(std::string* out, double v, int bits = 64);

}  // namespace platform::json
