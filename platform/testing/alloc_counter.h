#pragma once

// Test support: counts the heap allocations (operator new) that the calling
// thread makes while an object of this class lives. Linking
// alloc_counter.cpp into a test program replaces the global operator new
// and delete with counting ones that pass on to malloc and free. Not
// thread-safe; counts only the thread that made it. Under AddressSanitizer,
// which owns the allocation functions, nothing is counted (see Available).
//
//   AllocCounter count;
//   ... code under test ...
//   EXPECT_LT(count.bytes(), 1 << 20);

#include <cstddef>

namespace platform::testing {

class AllocCounter final {
 public:
  // Whether allocations are counted in this build.
  static bool Available();

  AllocCounter();
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;

  // Allocations made by this thread since construction, and their bytes.
  std::size_t count() const;
  std::size_t bytes() const;

 private:
  const std::size_t count_at_start_;
  const std::size_t bytes_at_start_;
};

}  // namespace platform::testing
