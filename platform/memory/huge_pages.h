#pragma once

// Transparent huge pages for large buffers.

#include <string>

namespace platform::memory {

// Asks for transparent huge pages behind a large buffer (8 MiB of capacity
// and more): only the whole 2 MiB pages inside it are advised, best before
// data reaches them; the kernel may ignore the hint. Such a buffer is then
// written through tens of page faults instead of tens of thousands (which
// cost more than the copying itself in a virtual machine), and read in no
// order with few misses of the TLB. Pages no data reaches stay unbacked
// either way: whole huge pages are faulted in only where data lands.
void AdviseHugePages(std::string& buffer);

}  // namespace platform::memory
