/*
 * Replaces the global operator new and delete: the allocating forms end in Allocate, which raises
 * two thread-local totals and then calls malloc or aligned_alloc. An AllocCounter stores the
 * totals at construction and subtracts them on reading, so counters can nest and a delete never
 * lowers a result. Under AddressSanitizer the operators are left out and the totals are constant
 * zeros, so each difference is 0.
 */
#include "platform/testing/alloc_counter.h"
#include "platform/testing/sanitizer.h"

#include <cstdlib>
#include <new>

// AddressSanitizer owns the allocation functions: under it nothing is
// counted and Available() says so.
#if !R7_ASAN

namespace {

// Plain thread-local integers: no constructor runs, so they are usable from
// operator new at any point of a thread's life.
thread_local std::size_t t_count = 0;
thread_local std::size_t t_bytes = 0;

void* Allocate(std::size_t n, std::size_t align) {
  // Counted before the attempt, so a failed request counts too, and with the size asked for, not
  // the rounded one.
  ++t_count;
  t_bytes += n;
  // malloc(0) may return null, which operator new would report as bad_alloc.
  if (n == 0) n = 1;
  // aligned_alloc wants a multiple of the alignment: n = 100 with align = 64 asks for 128.
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(n)
                : std::aligned_alloc(align, (n + align - 1) / align * align);
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = Allocate(n, alignof(std::max_align_t))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = Allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, alignof(std::max_align_t));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, alignof(std::max_align_t));
}
// free takes memory from both malloc and aligned_alloc, so no form needs its size or alignment
// argument.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#else
namespace {
constexpr std::size_t t_count = 0;
constexpr std::size_t t_bytes = 0;
}  // namespace
#endif  // !R7_ASAN

namespace platform::testing {

bool AllocCounter::Available() {
#if R7_ASAN
  return false;
#else
  return true;
#endif
}

AllocCounter::AllocCounter() : count_at_start_(t_count), bytes_at_start_(t_bytes) {}
// t_count is the calling thread's own, so a call from another thread would subtract unrelated
// totals.
std::size_t AllocCounter::count() const { return t_count - count_at_start_; }
std::size_t AllocCounter::bytes() const { return t_bytes - bytes_at_start_; }

}  // namespace platform::testing
