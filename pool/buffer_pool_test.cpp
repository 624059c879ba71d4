/*
 * Checks that the pool reuses emptied strings, drops oversized ones, and that ReadAll joins chunks
 * correctly and gives its buffer back on failure. Each case builds its own pool, so the counts
 * from Pooled() start at zero.
 */
#include "pool/buffer_pool.h"

#include <gtest/gtest.h>

namespace signaling::pool {
namespace {

TEST(BufferPoolTest, PutEmptiesBufferForReuse) {
  BufferPool pool;
  auto buffer = pool.Get();
  EXPECT_TRUE(buffer->empty());
  buffer->append("left over");
  Buffer* raw = buffer.get();
  pool.Put(std::move(buffer));
  EXPECT_EQ(pool.Pooled(), 1u);
  auto again = pool.Get();
  // The same address shows that the object was reused, not newly allocated.
  EXPECT_EQ(again.get(), raw);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(pool.Pooled(), 0u);
  pool.Put(nullptr);  // ignored
  EXPECT_EQ(pool.Pooled(), 0u);
}

TEST(BufferPoolTest, HugeBuffersAreNotKept) {
  BufferPool pool;
  auto buffer = pool.Get();
  buffer->resize(BufferPool::kMaxPooledCapacity + 1);
  pool.Put(std::move(buffer));
  EXPECT_EQ(pool.Pooled(), 0u);
}

TEST(BufferPoolTest, ReadAllCopiesWholeInput) {
  std::string input;
  for (int i = 0; i < 5000; ++i) input.push_back(static_cast<char>('a' + i % 26));
  // Chunk 0 fills the 1024-byte copy buffer, so 5000 bytes arrive as four full reads and one of
  // 904. Chunk 7 ends with a read of 2.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{1024}}) {
    BufferPool pool;
    auto result = pool.ReadAll(ReaderFromString(input, chunk));
    ASSERT_TRUE(result);
    EXPECT_EQ(**result, input) << "chunk " << chunk;
  }
  BufferPool pool;
  auto empty = pool.ReadAll(ReaderFromString(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());
}

TEST(BufferPoolTest, ReadAllReturnsBufferToPoolOnError) {
  BufferPool pool;
  int calls = 0;
  Reader failing = [&](std::span<char> out) -> Result<size_t> {
    // Two one-byte reads succeed first, so the buffer holds "xx" when the error arrives.
    if (++calls == 3) return Error("connection reset");
    out[0] = 'x';
    return size_t{1};
  };
  auto result = pool.ReadAll(failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "connection reset");
  // Pooled() counts only the strings, so the returned copy buffer does not make this 2.
  EXPECT_EQ(pool.Pooled(), 1u);
  EXPECT_TRUE(pool.Get()->empty());
}

}  // namespace
}  // namespace signaling::pool
