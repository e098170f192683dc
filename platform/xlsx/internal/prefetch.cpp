#include "platform/xlsx/internal/prefetch.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform::xlsx::internal {

struct BlockPrefetcher::Block {
  enum class State { kQueued, kFilling, kReady };
  BlockPrefetcher* owner = nullptr;
  std::unique_ptr<char[]> data;
  std::size_t size = 0;  // bytes filled
  std::size_t pos = 0;   // bytes the reader has taken
  bool end = false;      // the stream ends after this block's bytes
  Error err;             // the producer's failure after this block's bytes
  State state = State::kQueued;
  Block* next = nullptr;  // in the inflate thread's queue
};

namespace {

// The process-wide inflate thread: a FIFO of blocks to fill, served one
// block at a time. Started with the first prefetcher and never stopped: it
// waits for work until the process ends. Joining it from a static
// destructor would hang an exit that runs without it, as in a child made by
// fork, which has only the thread that forked.
class InflateThread {
 public:
  static InflateThread& Get() {
    static InflateThread& thread = *new InflateThread;
    return thread;
  }

  std::mutex& mu() { return mu_; }

  // Queues block; mu() held.
  void Push(BlockPrefetcher::Block* block) {
    block->state = BlockPrefetcher::Block::State::kQueued;
    block->next = nullptr;
    if (last_ != nullptr) {
      last_->next = block;
    } else {
      first_ = block;
    }
    last_ = block;
    work_.notify_one();
  }

  // Takes owner's queued blocks off the queue and waits for the one being
  // filled; lock holds mu().
  void Withdraw(std::unique_lock<std::mutex>& lock, const BlockPrefetcher* owner) {
    BlockPrefetcher::Block* prev = nullptr;
    for (BlockPrefetcher::Block* b = first_; b != nullptr;) {
      BlockPrefetcher::Block* next = b->next;
      if (b->owner == owner) {
        (prev != nullptr ? prev->next : first_) = next;
        if (last_ == b) last_ = prev;
      } else {
        prev = b;
      }
      b = next;
    }
    // One block's fill: a bounded piece of work, never a wait on a reader.
    filled_.wait(lock, [&] { return filling_ == nullptr || filling_->owner != owner; });
  }

 private:
  InflateThread() : thread_([this] { Run(); }) {}

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return first_ != nullptr; });
      BlockPrefetcher::Block* block = first_;
      first_ = block->next;
      if (first_ == nullptr) last_ = nullptr;
      block->state = BlockPrefetcher::Block::State::kFilling;
      filling_ = block;
      lock.unlock();
      block->owner->Fill(*block);
      lock.lock();
      filling_ = nullptr;
      filled_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;    // a block was queued
  std::condition_variable filled_;  // filling_ went back to nullptr
  BlockPrefetcher::Block* first_ = nullptr;
  BlockPrefetcher::Block* last_ = nullptr;
  BlockPrefetcher::Block* filling_ = nullptr;
  std::thread thread_;  // last: starts once the rest is set; never joined
};

}  // namespace

BlockPrefetcher::BlockPrefetcher(Producer produce, std::size_t block_size, std::size_t block_count)
    : produce_(std::move(produce)), block_size_(block_size) {
  blocks_.reserve(block_count);
  for (std::size_t i = 0; i < block_count; ++i) {
    auto block = std::make_unique<Block>();
    block->owner = this;
    block->data = std::make_unique_for_overwrite<char[]>(block_size);
    blocks_.push_back(std::move(block));
  }
  InflateThread& thread = InflateThread::Get();
  std::lock_guard lock(thread.mu());
  for (auto& block : blocks_) thread.Push(block.get());
}

BlockPrefetcher::~BlockPrefetcher() {
  InflateThread& thread = InflateThread::Get();
  std::unique_lock lock(thread.mu());
  thread.Withdraw(lock, this);
}

// On the inflate thread, without the lock: only this thread touches a
// block in the kFilling state, and the producer only from here.
void BlockPrefetcher::Fill(Block& block) {
  InflateThread& thread = InflateThread::Get();
  bool ended;
  {
    std::lock_guard lock(thread.mu());
    ended = ended_;
  }
  block.size = block.pos = 0;
  block.end = ended;
  block.err = Error();
  while (!block.end && block.size < block_size_) {
    auto n = produce_(std::span<char>(block.data.get() + block.size, block_size_ - block.size));
    if (!n) {
      block.err = n.error();
      block.end = true;
    } else if (*n == 0) {
      block.end = true;
    } else {
      block.size += *n;
    }
  }
  std::lock_guard lock(thread.mu());
  ended_ = ended_ || block.end;
  block.state = Block::State::kReady;
  ready_.notify_all();
}

Result<std::size_t> BlockPrefetcher::Read(const Context& ctx, std::span<char> out) {
  InflateThread& thread = InflateThread::Get();
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    Block& block = *blocks_[head_];
    {
      std::unique_lock lock(thread.mu());
      if (block.state != Block::State::kReady &&
          !ready_.wait(lock, ctx.StopToken(), [&] { return block.state == Block::State::kReady; })) {
        return Fail(ctx.Err());
      }
    }
    // A ready block is the reader's alone until it is handed back.
    if (block.pos < block.size) {
      const std::size_t n = std::min(out.size(), block.size - block.pos);
      std::memcpy(out.data(), block.data.get() + block.pos, n);
      block.pos += n;
      if (block.pos == block.size && !block.end) {
        std::lock_guard lock(thread.mu());
        thread.Push(&block);
        head_ = (head_ + 1) % blocks_.size();
      }
      return n;
    }
    if (block.err) return Fail(block.err);
    if (block.end) return 0;
    // An empty block that does not end the stream: hand it back and go on.
    std::lock_guard lock(thread.mu());
    thread.Push(&block);
    head_ = (head_ + 1) % blocks_.size();
  }
}

}  // namespace platform::xlsx::internal
