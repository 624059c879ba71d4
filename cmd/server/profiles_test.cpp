#include "cmd/server/profiles.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace signaling {
namespace {

// After a spike the allocator holds the freed memory; releasing it in
// steps brings the held amount down without touching live allocations.
TEST(ReleaseFreeMemoryTest, FreedMemoryGoesBackToTheSystemInSteps) {
  constexpr size_t kChunk = 256 << 10;
  constexpr size_t kChunks = 512;  // 128 MiB
  {
    std::vector<std::unique_ptr<char[]>> spike;
    for (size_t i = 0; i < kChunks; ++i) {
      spike.emplace_back(new char[kChunk]);
      spike.back()[0] = static_cast<char>(i);  // touch it
    }
  }
  const size_t held = FreeMemoryHeld();
  if (held == 0) GTEST_SKIP() << "the allocator reports no free memory (not tcmalloc)";
  ASSERT_GE(held, kChunk * kChunks / 2);

  auto live = std::make_unique<char[]>(kChunk);
  live[0] = 'x';
  const size_t step = 16 << 20;
  const size_t first = ReleaseFreeMemory(step);
  EXPECT_GT(first, 0u);
  EXPECT_LT(FreeMemoryHeld(), held);
  size_t total = first;
  for (int i = 0; i < 64 && FreeMemoryHeld() > step; ++i) total += ReleaseFreeMemory(step);
  EXPECT_LE(FreeMemoryHeld(), step);
  EXPECT_GE(total, held - step);
  EXPECT_EQ(live[0], 'x');
}

}  // namespace
}  // namespace signaling
