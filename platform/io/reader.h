#pragma once

// The one byte-stream interface of the service: request and response bodies,
// downloaded files, the input of the JSON, CSV and workbook readers and the
// files an export hands back are all Readers.
//
//   Reader: Read(ctx, out) fills out with up to out.size() bytes and returns
//   how many. 0 (for a non-empty out) means the end of the data and nothing
//   else; every later Read returns 0 again. A Read into an empty out returns
//   0 and leaves the reader as it was, so a reader built on another never
//   reads it into an empty out and takes the 0 for its end. A failing source
//   returns its error.
//
//   ReadCloser: a Reader that holds a resource (a connection, a file) and
//   must be closed exactly once by its owner.
//
// ErrEOF is the end-of-data marker for readers built on a stream: a reader
// that needs another item (a JSON value, a CSV record) and finds the data
// ended before it began fails with ErrEOF ("EOF"); one that finds the data
// ended inside an item fails with ErrUnexpectedEOF ("unexpected EOF"). The
// stream itself reports its end by returning 0, never with ErrEOF.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/error.h"

namespace platform::io {

// The data ended where the next item would begin: "EOF".
extern const Error ErrEOF;
// The data ended inside an item: "unexpected EOF".
extern const Error ErrUnexpectedEOF;
// ReadAll passed its limit: "io: data exceeds the read limit".
extern const Error ErrTooLarge;

class Reader {
 public:
  Reader() = default;
  virtual ~Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads at most out.size() bytes into out and returns how many were read;
  // 0 means the end of the data. A source that blocks fails with ctx.Err()
  // (possibly wrapped) when ctx ends first. After a failure the reader must
  // not be read further.
  [[nodiscard]] virtual Result<std::size_t> Read(const Context& ctx, std::span<char> out) = 0;
};

class ReadCloser : public Reader {
 public:
  // Releases the stream and returns the release's error. Read must not be
  // called afterwards. Called exactly once by the owner.
  [[nodiscard]] virtual Error Close() = 0;
};

// Bytes held in memory; `data` must outlive the reader. max_read limits each
// Read, to feed a consumer in small pieces. Never blocks, never fails. Not
// thread-safe.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data, std::size_t max_read = SIZE_MAX)
      : data_(data), max_read_(max_read) {}
  Result<std::size_t> Read(const Context& ctx, std::span<char> out) override;

 private:
  std::string_view data_;
  const std::size_t max_read_;
};

// Reads r to its end: the one way the service reads a stream whole. Fails
// with r's error, or with ErrTooLarge once more than `limit` bytes arrived.
// size_hint, when known (a declared length), sizes the buffer: up to 256
// MiB of it are reserved up front (a declared length is only a claim), and
// past that the buffer doubles as the data arrives, never beyond the hint
// while the data keeps within it. A hint above the limit is ignored. Does
// not close r.
[[nodiscard]] Result<std::string> ReadAll(const Context& ctx, Reader& r,
                                          std::size_t limit = SIZE_MAX,
                                          std::int64_t size_hint = -1);

}  // namespace platform::io
