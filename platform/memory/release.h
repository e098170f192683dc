#pragma once

// Gives the memory the allocator holds free back to the system.

namespace platform::memory {

// With glibc this is malloc_trim(0): it releases the free pages inside every
// arena, not only the free top of each heap. Without it, the pages a large
// load used and freed stay resident long after it, since its many small
// blocks rarely end at the top of a heap. It takes up to a few milliseconds
// when much is free and holds each arena's lock while it walks that arena:
// call it once after a large piece of work, off the paths that answer
// requests. Elsewhere it does nothing. Thread-safe.
void ReleaseFreeMemory();

}  // namespace platform::memory
