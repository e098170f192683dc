#pragma once

// BlockPrefetcher: a byte stream produced ahead of its reader on another
// thread. A fixed ring of blocks, allocated once, goes round between the
// reader and one process-wide inflate thread: the thread fills each free
// block in ring order, the reader copies out of filled ones and hands each
// back once empty. The thread never waits for a reader (it only works on
// blocks it was handed), so one thread serves every walk of the process in
// turn without a stalled reader holding up the others.
//
// A failure of the producer reaches the reader in order, after the bytes
// produced before it. Destroying the prefetcher withdraws its blocks from
// the thread and waits for the one block being filled, if any: at most one
// block's work. The reader's waits end with its context.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"

namespace platform::xlsx::internal {

class BlockPrefetcher {
 public:
  // Fills out with up to out.size() bytes: how many, 0 at the end of the
  // stream. Called on the inflate thread only, one call at a time.
  using Producer = std::function<Result<std::size_t>(std::span<char> out)>;

  // Starts filling block_count blocks of block_size bytes with produce.
  BlockPrefetcher(Producer produce, std::size_t block_size, std::size_t block_count);
  BlockPrefetcher(const BlockPrefetcher&) = delete;
  BlockPrefetcher& operator=(const BlockPrefetcher&) = delete;
  ~BlockPrefetcher();

  // Copies up to out.size() of the next bytes into out: how many, 0 at the
  // end of the stream. Fails with the producer's failure once the bytes
  // before it are read (and again on every later call), and with ctx's
  // error once ctx is done.
  [[nodiscard]] Result<std::size_t> Read(const Context& ctx, std::span<char> out);

  // For the inflate thread.
  struct Block;
  void Fill(Block& block);

 private:
  const Producer produce_;
  const std::size_t block_size_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::size_t head_ = 0;  // the block the reader reads from
  // Guarded by the inflate thread's lock:
  bool ended_ = false;  // the producer has ended or failed: no more calls
  std::condition_variable_any ready_;
};

}  // namespace platform::xlsx::internal
