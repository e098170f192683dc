#pragma once

// Gives the memory the allocator holds free back to the system.

namespace platform::memory {

// Sets the allocator up to give memory back as it is freed, once, at the
// start of the process. With glibc: blocks of 4 MiB and more get mappings of
// their own, returned when freed, and a heap's free top beyond 8 MiB is
// returned when a block next to it is freed. Fixed values also stop glibc
// from raising both limits after a large block is freed (up to 32 and 64
// MiB), which would leave the top of every thread's heap resident, a part
// that ReleaseFreeMemory does not reach. Elsewhere it does nothing.
void ConfigureAllocator();

// With glibc this is malloc_trim(0): it releases the free pages inside every
// arena, not only the free top of each heap. Without it, the pages a large
// load used and freed stay resident long after it, since its many small
// blocks rarely end at the top of a heap. It takes up to a few milliseconds
// when much is free and holds each arena's lock while it walks that arena:
// call it once after a large piece of work, off the paths that answer
// requests. Elsewhere it does nothing. Thread-safe.
void ReleaseFreeMemory();

}  // namespace platform::memory
