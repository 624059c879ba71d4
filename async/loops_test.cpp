/*
 * Checks the thread layout of Loops, how loops are picked, and when SerialExecutor adds a strand.
 * Tests that run the loops queue their handlers first, because Run blocks the test's thread on
 * loop 0 until a handler or another thread calls Stop.
 */
#include "async/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace signaling::async {
namespace {

namespace asio = boost::asio;

TEST(LoopsTest, EachLoopRunsOnItsOwnThread) {
  Loops loops(3);
  std::mutex mu;
  std::vector<std::set<std::thread::id>> seen(loops.Size());
  // Shared by all loops, 100 handlers each. The one that reaches zero calls Stop, and by then no
  // handler is left in a queue.
  std::atomic<int> left{300};
  for (int i = 0; i < 300; ++i) {
    size_t index = static_cast<size_t>(i) % loops.Size();
    asio::post(loops.At(index), [&, index] {
      {
        // If two threads ran one loop, the lock would keep its set intact and the size check below
        // would report it.
        std::lock_guard lock(mu);
        seen[index].insert(std::this_thread::get_id());
      }
      EXPECT_TRUE(RunningOn(loops.At(index).get_executor()));
      EXPECT_FALSE(RunningOn(loops.At((index + 1) % loops.Size()).get_executor()));
      if (--left == 0) loops.Stop();
    });
  }
  loops.Run();
  std::set<std::thread::id> all;
  for (const auto& ids : seen) {
    ASSERT_EQ(ids.size(), 1u);
    all.insert(*ids.begin());
  }
  EXPECT_EQ(all.size(), loops.Size());
}

TEST(LoopsTest, NextVisitsEveryLoopAndForKeyIsStable) {
  Loops loops(4);
  std::set<asio::io_context*> visited;
  // The counter starts at 0, so four calls give loops 0 to 3, each once.
  for (size_t i = 0; i < loops.Size(); ++i) visited.insert(&loops.Next());
  EXPECT_EQ(visited.size(), loops.Size());

  std::set<asio::io_context*> homes;
  for (int i = 0; i < 64; ++i) {
    std::string key = "room-" + std::to_string(i);
    // The copy has its own buffer, so equal results depend on the characters and not on the
    // address.
    EXPECT_EQ(&loops.ForKey(key), &loops.ForKey(std::string(key)));
    homes.insert(&loops.ForKey(key));
  }
  EXPECT_GT(homes.size(), 1u) << "rooms spread over the loops";
}

TEST(LoopsTest, SerialExecutorAddsAStrandOnlyWhereNeeded) {
  Loops loops(2);
  auto onLoop = loops.At(1).get_executor();
  asio::any_io_executor loopExecutor = onLoop;
  // Registration decides this, not running: the constructor has registered the loop although Run
  // was never called.
  EXPECT_TRUE(SerialExecutor(loopExecutor) == loopExecutor);

  // An io_context run by several threads needs a strand.
  asio::io_context shared(2);
  asio::any_io_executor sharedExecutor = shared.get_executor();
  auto serial = SerialExecutor(sharedExecutor);
  // The context was never registered, which is what brings the strand; its concurrency hint of 2
  // isn't consulted.
  EXPECT_FALSE(serial == sharedExecutor);
  EXPECT_NE(serial.target<asio::strand<asio::any_io_executor>>(), nullptr);
  // A strand is kept as it is.
  EXPECT_TRUE(SerialExecutor(serial) == serial);
}

TEST(LoopsTest, StopFromAnotherThreadEndsRun) {
  Loops loops(2);
  std::promise<void> started;
  asio::post(loops.At(1), [&] { started.set_value(); });
  std::thread stopper([&] {
    // The promise is set by a handler on loop 1, so Stop comes only once Run has started that
    // loop's thread.
    started.get_future().wait();
    loops.Stop();
  });
  loops.Run();
  stopper.join();
}

#ifdef SIGNALING_CHECK_OWNER
TEST(LoopsDeathTest, OwnerAssertCatchesAForeignThread) {
  Loops loops(2);
  auto executor = loops.At(0).get_executor();
  // No thread runs loop 0 here, so RunningOn is false and the macro aborts, in the child process
  // of the death test.
  EXPECT_DEATH(ASSERT_OWNER(asio::any_io_executor(executor)), "outside its owner loop");
}
#endif

}  // namespace
}  // namespace signaling::async
