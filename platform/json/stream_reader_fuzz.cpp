// Fuzzes the reading of a stream of JSON values: Next over values one after
// another, or BeginArray and NextElement over the elements of an array and
// then Next over what follows it.
//
// The first input byte picks the mode (its low bit) and how many bytes each
// read of the source gives; the rest is the input. Checked: the values read
// and the error that ends the stream are the same as when the whole input
// is read at once (errors compared by kind only: end of input, input cut
// short, or malformed).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/io/reader.h"
#include "platform/json/encode.h"
#include "platform/json/stream_reader.h"

namespace {

namespace json = platform::json;

constexpr std::size_t kMaxInput = 64 * 1024;
// Values read at most: many tiny values would only slow the search.
constexpr int kMaxValues = 4096;

// How a stream ended in error. Which of two malformed parts Boost's parser
// reports first may depend on where a read split the input, so malformed
// input counts as one outcome.
std::string Ending(const platform::Error& err) {
  if (platform::Is(err, platform::io::ErrEOF)) return "eof";
  return platform::Is(err, platform::io::ErrUnexpectedEOF) ? "unexpected eof" : "malformed";
}

// Appends the value, or the error or end, to *out; false when the stream
// ended.
bool Take(const platform::Result<std::optional<json::Value>>& next, std::string* out) {
  if (!next) {
    *out += "error: " + Ending(next.error()) + "\n";
    return false;
  }
  if (!*next) {
    *out += "end\n";
    return false;
  }
  auto encoded = json::Marshal(**next);
  *out += encoded ? *encoded : "unencodable: " + encoded.error().Text();
  *out += '\n';
  return true;
}

std::string Read(std::string_view input, bool elements, std::size_t max_read) {
  platform::io::StringReader source(input, max_read);
  json::StreamReader reader(source);
  const platform::Context ctx = platform::Background();
  std::string out;
  int budget = kMaxValues;
  if (elements) {
    if (platform::Error err = reader.BeginArray(ctx)) return "begin: " + Ending(err);
    while (budget-- > 0) {
      auto next = reader.NextElement(ctx);
      if (!Take(next, &out)) {
        if (!next) return out;
        break;
      }
    }
  }
  while (budget-- > 0 && Take(reader.Next(ctx), &out)) {
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool elements = data[0] & 1;
  const std::size_t max_read = 1 + (data[0] >> 1) % 32;
  const std::string pieces = Read(input, elements, max_read);
  const std::string whole = Read(input, elements, SIZE_MAX);
  if (pieces != whole) {
    std::fprintf(stderr, "at once:\n%s\nin reads of %zu bytes:\n%s\n", whole.c_str(), max_read, pieces.c_str());
    std::abort();
  }
  return 0;
}
