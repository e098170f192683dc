#include "platform/memory/release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/procstat/procstat.h"
#include "platform/testing/sanitizer.h"

namespace platform::memory {
namespace {

std::uint64_t Resident() {
  auto rss = procstat::ReadResidentBytes({}, static_cast<int>(::getpid()));
  EXPECT_TRUE(rss.has_value());
  return rss.value_or(0);
}

// Many small blocks freed except for a few scattered ones, as a load leaves
// its heap: the free pages sit between live blocks, so free() alone keeps
// them resident, and releasing gives most of them back.
TEST(ReleaseFreeMemory, GivesBackFreePagesBetweenLiveBlocks) {
#if !defined(__GLIBC__) || R7_ASAN
  GTEST_SKIP() << "releasing is glibc's malloc_trim, for glibc's own allocator";
#endif
  constexpr std::size_t kBlock = 1000;
  constexpr std::size_t kCount = 200'000;  // about 200 MB
  std::vector<std::unique_ptr<char[]>> blocks(kCount);
  for (auto& b : blocks) {
    b.reset(new char[kBlock]);
    std::memset(b.get(), 1, kBlock);  // resident
  }
  const std::uint64_t full = Resident();
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i % 4096 != 4095) blocks[i].reset();  // one live block in about 4 MB
  }
  const std::uint64_t freed = Resident();
  ReleaseFreeMemory();
  const std::uint64_t released = Resident();
  // free() gave little back; releasing gave back most of the 200 MB.
  EXPECT_GT(freed, full / 2) << "free() alone returned the pages; the test shows nothing";
  EXPECT_LT(released + 150'000'000, freed) << "full " << full << ", freed " << freed;
}

}  // namespace
}  // namespace platform::memory
