/*
 * Rounds the buffer's start up and its end down to 2 MiB boundaries and advises the kernel about
 * the range between.
 */
#include "platform/memory/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform::memory {

void AdviseHugePages(std::string& buffer) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (buffer.capacity() < 4 * kHugePage) return;
  const auto at = reinterpret_cast<std::uintptr_t>(buffer.data());
  // A start at 3 MiB rounds up to 4 MiB.
  const std::uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (at + buffer.capacity()) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace platform::memory
