#pragma once

// SpinUntil: a short busy wait before a blocking one. A hand-over between two
// running tasks (a queue's receiver taking what its sender just offered)
// usually completes within microseconds; parking the thread and waking it
// again costs more than that, several times over on a busy machine.

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform::sync_internal {

// How long a waiter spins before it blocks.
inline constexpr std::chrono::microseconds kSpinBudget{50};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Calls done() until it is true (then returns true) or the budget is spent
// (false). Does not spin at all on a single processor, where the other side
// cannot run while this one spins.
template <class Pred>
bool SpinUntil(Pred done) {
  static const bool kMultiCore = std::thread::hardware_concurrency() > 1;
  if (done()) return true;
  if (!kMultiCore) return false;
  const auto end = std::chrono::steady_clock::now() + kSpinBudget;
  while (true) {
    for (int i = 0; i < 32; ++i) {
      CpuRelax();
      if (done()) return true;
    }
    // Lets the other side run here if it waits for a processor.
    std::this_thread::yield();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

}  // namespace platform::sync_internal
