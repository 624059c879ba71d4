/*
 * Checks the map's basic operations, including overwriting and repeated deletion, and then its
 * locking under parallel writers and readers.
 */
#include "container/concurrent_map.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace signaling::container {
namespace {

TEST(ConcurrentMapTest, SetGetDelClear) {
  ConcurrentMap<std::string, int> m;
  EXPECT_FALSE(m.Get("a").has_value());
  m.Set("a", 1);
  m.Set("a", 2);
  m.Set("b", 3);
  EXPECT_EQ(m.Get("a"), 2);
  EXPECT_EQ(m.Len(), 2);
  m.Del("a");
  m.Del("a");
  EXPECT_FALSE(m.Get("a").has_value());
  m.Clear();
  EXPECT_EQ(m.Len(), 0);
}

TEST(ConcurrentMapTest, ConcurrentWritersAndReaders) {
  ConcurrentMap<int, int> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 1000; ++i) {
        // Each thread writes its own range of 1000 keys, so exactly 4000 remain, while all threads
        // read keys 0 to 999.
        m.Set(t * 1000 + i, i);
        (void)m.Get(i);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Len(), 4000);
}

}  // namespace
}  // namespace signaling::container
