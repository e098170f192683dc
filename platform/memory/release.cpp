/*
 * Sets glibc's malloc thresholds and trims its free memory on request; with another C library both
 * functions do nothing.
 */
#include "platform/memory/release.h"

#include <cstdlib>  // defines __GLIBC__ with glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform::memory {

void ConfigureAllocator() {
#if defined(__GLIBC__)
  (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace platform::memory
