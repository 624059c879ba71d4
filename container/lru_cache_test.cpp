/*
 * Checks which entry the cache gives up when it is full, and how reads, overwrites and removals
 * affect that order. A successful Get also refreshes its key, so the order of the calls inside
 * each test matters.
 */
#include "container/lru_cache.h"

#include <gtest/gtest.h>

namespace signaling::container {
namespace {

TEST(LruCacheTest, EvictsLeastRecentlyUsed) {
  LruCache<int> cache(2);
  cache.Set("a", 1);
  cache.Set("b", 2);
  EXPECT_EQ(cache.Get("a"), 1);  // a is now more recent than b
  cache.Set("c", 3);
  EXPECT_EQ(cache.Len(), 2);
  EXPECT_FALSE(cache.Get("b").has_value());
  EXPECT_EQ(cache.Get("a"), 1);
  EXPECT_EQ(cache.Get("c"), 3);
}

TEST(LruCacheTest, SetExistingKeyUpdatesAndRefreshes) {
  LruCache<std::string> cache(2);
  cache.Set("a", "1");
  cache.Set("b", "2");
  cache.Set("a", "updated");  // refreshes a, no eviction
  EXPECT_EQ(cache.Len(), 2);
  cache.Set("c", "3");  // evicts b
  EXPECT_EQ(cache.Get("a"), "updated");
  EXPECT_FALSE(cache.Get("b").has_value());
}

TEST(LruCacheTest, RemoveAndRemoveOldest) {
  LruCache<int> cache(0);  // unbounded
  for (int i = 0; i < 100; ++i) cache.Set(std::to_string(i), i);
  EXPECT_EQ(cache.Len(), 100);
  cache.Remove("50");
  cache.Remove("missing");
  EXPECT_EQ(cache.Len(), 99);
  cache.RemoveOldest();
  // Keys went in from 0 to 99 and none was read since, so "0" is the oldest. Removing the missing
  // key changed nothing, which leaves 98 entries.
  EXPECT_FALSE(cache.Get("0").has_value());
  EXPECT_EQ(cache.Get("1"), 1);
  EXPECT_EQ(cache.Len(), 98);

  LruCache<int> empty(3);
  empty.RemoveOldest();
  EXPECT_EQ(empty.Len(), 0);
}

}  // namespace
}  // namespace signaling::container
