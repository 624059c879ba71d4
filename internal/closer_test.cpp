/*
 * Checks that one closure wakes two waiting coroutines and that Flags reports what its bit
 * operations changed.
 */
#include "internal/closer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace signaling {
namespace {

TEST(CloserTest, CloseOnceWakesWaiters) {
  boost::asio::io_context io;
  Closer closer;
  int woke = 0;
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      co_await closer.Wait();
      ++woke;
    }, boost::asio::detached);
  }
  boost::asio::post(io, [&] {
    closer.Close();
    closer.Close();
  });
  io.run();
  EXPECT_EQ(woke, 2);
  EXPECT_TRUE(closer.IsClosed());
}

TEST(FlagsTest, AddRemoveSet) {
  Flags f(1);
  // The value 1 lacks bit 2 of the mask 3, and one new bit is enough for true.
  EXPECT_TRUE(f.Add(3));
  EXPECT_EQ(f.Get(), 3u);
  EXPECT_FALSE(f.Add(1));
  EXPECT_FALSE(f.Remove(4));
  // 3 without 1 leaves 2, so setting 2 afterwards changes nothing.
  EXPECT_TRUE(f.Remove(1));
  EXPECT_EQ(f.Get(), 2u);
  EXPECT_FALSE(f.Set(2));
  EXPECT_TRUE(f.Set(7));
}

}  // namespace
}  // namespace signaling
