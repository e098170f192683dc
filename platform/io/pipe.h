#pragma once

// Pipe: a bounded in-memory byte stream that joins a writing task to a
// reading task, such as a task that produces a request body and the
// transport that sends it:
//
//   auto [reader, writer] = io::NewPipe();
//   group.Go([w = writer.get()](const Context& ctx) {
//     if (Error err = w->Write(ctx, "payload")) return w->CloseWithError(err), Error();
//     return w->Close();
//   });
//   request.SetBody(std::move(reader));
//
// At most `capacity` bytes are held between the two ends: Write blocks while
// the buffer is full and Read while it is empty, each until the other side
// moves, closes, or the caller's context ends. Either end may close the pipe
// with an error, which the other end then receives: the first close of the
// writing end decides what the reader sees after the data, the first close of
// the reading end what later writes return. Each end is used by one task at a
// time; the two ends may be used from different tasks at once. Destroying an
// end closes it.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/error.h"
#include "platform/io/reader.h"

namespace platform::io {

// A read or write on a pipe end that is closed: "io: read/write on closed pipe".
extern const Error ErrClosedPipe;

namespace internal {
struct PipeState;
}  // namespace internal

// The reading end.
class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<internal::PipeState> state);
  // Closes the reading end, unless closed already.
  ~PipeReader() override;

  // Reads what the writer has written, up to out.size() bytes; blocks while
  // nothing is buffered. 0 once the writer closed cleanly and the buffer is
  // drained. Fails with the writer's close error as soon as the writer
  // closed with one (buffered bytes are dropped then), with ErrClosedPipe
  // after this end was closed, and with ctx.Err() when ctx ends first.
  [[nodiscard]] Result<std::size_t> Read(const Context& ctx, std::span<char> out) override;
  // CloseWithError with no error. Returns no error.
  [[nodiscard]] Error Close() override;
  // Closes the reading end: writes then fail with err, or with
  // ErrClosedPipe when err is empty. A second close changes nothing.
  void CloseWithError(Error err);

 private:
  const std::shared_ptr<internal::PipeState> state_;
};

// The writing end.
class PipeWriter final {
 public:
  explicit PipeWriter(std::shared_ptr<internal::PipeState> state);
  // Closes the writing end cleanly, unless closed already.
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all of data, blocking while the buffer is full. Fails with the
  // reader's close error (ErrClosedPipe when it gave none), with
  // ErrClosedPipe after this end was closed, and with ctx.Err() when ctx
  // ends first; part of data may have been written then.
  [[nodiscard]] Error Write(const Context& ctx, std::string_view data);
  // CloseWithError with no error: the reader gets the buffered bytes, then
  // the end of the data. Returns no error.
  [[nodiscard]] Error Close();
  // Closes the writing end: the reader gets err (or, when err is empty, the
  // buffered bytes and then the end). A second close changes nothing.
  void CloseWithError(Error err);

 private:
  const std::shared_ptr<internal::PipeState> state_;
};

struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

// The default bound on the bytes held between the ends: 256 KiB.
inline constexpr std::size_t kDefaultPipeCapacity = std::size_t{256} << 10;

// A new connected pair of ends holding at most capacity (at least 1) bytes.
Pipe NewPipe(std::size_t capacity = kDefaultPipeCapacity);

}  // namespace platform::io
