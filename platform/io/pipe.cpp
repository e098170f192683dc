#include "platform/io/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/sync/blocking.h"

namespace platform::io {

const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");

namespace internal {

// The state both ends share: a ring buffer and how each end was closed.
struct PipeState {
  explicit PipeState(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  std::mutex mu;
  // Signalled when bytes arrive, bytes are taken, or an end closes.
  std::condition_variable_any changed;
  std::vector<char> ring;   // fixed size; guarded by mu
  std::size_t head = 0;     // guarded by mu: index of the oldest buffered byte
  std::size_t size = 0;     // guarded by mu: bytes buffered
  bool writer_closed = false;  // guarded by mu
  Error writer_error;          // guarded by mu: set when the writer closed with one
  bool reader_closed = false;  // guarded by mu
  Error reader_error;          // guarded by mu: what writes fail with once reader_closed
};

}  // namespace internal

namespace {

// Waits on state.changed until ready() or ctx ends; false when ctx ended first.
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, internal::PipeState& state, const Context& ctx,
               Pred ready) {
  if (ready()) return true;
  lock.unlock();
  AboutToBlock();
  lock.lock();
  return state.changed.wait(lock, ctx.StopToken(), ready);
}

}  // namespace

PipeReader::PipeReader(std::shared_ptr<internal::PipeState> state) : state_(std::move(state)) {}

PipeReader::~PipeReader() { CloseWithError({}); }

Result<std::size_t> PipeReader::Read(const Context& ctx, std::span<char> out) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.reader_closed) return Fail(ErrClosedPipe);
  if (out.empty()) return 0;
  auto ready = [&s] { return s.size > 0 || s.writer_closed; };
  if (!WaitUntil(lock, s, ctx, ready)) return Fail(ctx.Err());
  if (s.writer_error) return Fail(s.writer_error);
  std::size_t n = std::min(out.size(), s.size);
  // At most two runs: to the end of the ring, then from its start.
  std::size_t first = std::min(n, s.ring.size() - s.head);
  std::memcpy(out.data(), s.ring.data() + s.head, first);
  std::memcpy(out.data() + first, s.ring.data(), n - first);
  s.head = (s.head + n) % s.ring.size();
  s.size -= n;
  if (n > 0) s.changed.notify_all();
  return n;
}

Error PipeReader::Close() {
  CloseWithError({});
  return {};
}

void PipeReader::CloseWithError(Error err) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.reader_closed) return;
  s.reader_closed = true;
  s.reader_error = err ? std::move(err) : ErrClosedPipe;
  // Nobody will read what is buffered.
  s.size = 0;
  s.changed.notify_all();
}

PipeWriter::PipeWriter(std::shared_ptr<internal::PipeState> state) : state_(std::move(state)) {}

PipeWriter::~PipeWriter() { CloseWithError({}); }

Error PipeWriter::Write(const Context& ctx, std::string_view data) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  while (true) {
    if (s.writer_closed) return ErrClosedPipe;
    if (s.reader_closed) return s.reader_error;
    if (data.empty()) return {};
    auto ready = [&s] { return s.size < s.ring.size() || s.reader_closed || s.writer_closed; };
    if (!WaitUntil(lock, s, ctx, ready)) return ctx.Err();
    if (s.reader_closed || s.writer_closed) continue;
    std::size_t n = std::min(data.size(), s.ring.size() - s.size);
    std::size_t tail = (s.head + s.size) % s.ring.size();
    std::size_t first = std::min(n, s.ring.size() - tail);
    std::memcpy(s.ring.data() + tail, data.data(), first);
    std::memcpy(s.ring.data(), data.data() + first, n - first);
    s.size += n;
    data.remove_prefix(n);
    s.changed.notify_all();
  }
}

Error PipeWriter::Close() {
  CloseWithError({});
  return {};
}

void PipeWriter::CloseWithError(Error err) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.writer_closed) return;
  s.writer_closed = true;
  s.writer_error = std::move(err);
  s.changed.notify_all();
}

Pipe NewPipe(std::size_t capacity) {
  auto state = std::make_shared<internal::PipeState>(capacity);
  return Pipe{std::make_unique<PipeReader>(state), std::make_unique<PipeWriter>(state)};
}

}  // namespace platform::io
