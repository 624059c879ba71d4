#include "async/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace signaling::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The job runs on a pool thread; the awaiting coroutine resumes on its loop.
TEST(BlockingPoolTest, ResultComesBackOnTheAwaitingLoop) {
  BlockingPool pool(2, 8);
  asio::io_context io;
  const auto loopThread = std::this_thread::get_id();
  std::thread::id jobThread, resumedThread;
  std::string plain;
  Result<std::string> failed = Error("unset");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await pool.Run([&] {
      jobThread = std::this_thread::get_id();
      return std::string("data");
    });
    resumedThread = std::this_thread::get_id();
    plain = r.ok() ? *r : "error";
    // A function returning a Result keeps its own error.
    failed = co_await pool.Run([]() -> Result<std::string> { return Error("open x: no such file"); });
  }, asio::detached);
  io.run();
  EXPECT_EQ(plain, "data");
  EXPECT_NE(jobThread, loopThread);
  EXPECT_EQ(resumedThread, loopThread);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "open x: no such file");
}

TEST(BlockingPoolTest, FullPoolRefusesInsteadOfQueueing) {
  BlockingPool pool(1, 1);
  asio::io_context io;
  std::promise<void> release;
  auto released = release.get_future().share();
  Result<int> first = Error("unset"), second = Error("unset");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    first = co_await pool.Run([released] {
      released.wait();
      return 1;
    });
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    second = co_await pool.Run([] { return 2; });
    release.set_value();
  }, asio::detached);
  io.run();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "blocking pool is full");
  EXPECT_EQ(pool.Queued(), 0u);
}

// A program that stops its loops while a job still runs: Finish waits for
// the job, whose result then lands in a loop that still exists (and is
// dropped with it), and later jobs are refused.
TEST(BlockingPoolTest, FinishWaitsForRunningJobsAndRefusesNewOnes) {
  BlockingPool pool(1, 4);
  std::atomic<bool> ended{false};
  {
    asio::io_context io;
    std::promise<void> started;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      (void)co_await pool.Run([&] {
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = true;
        return 1;
      });
    }, asio::detached);
    io.run_one();  // the task starts the job and waits for it
    started.get_future().wait();
    pool.Finish();
    EXPECT_TRUE(ended.load());
  }
  asio::io_context io;
  Result<int> late = Error("unset");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { late = co_await pool.Run([] { return 2; }); }, asio::detached);
  io.run();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "blocking pool is finished");
}

// A library thread completes an operation through a Resumer.
TEST(BlockingPoolTest, AwaitResumesOnTheLoopFromAForeignThread) {
  asio::io_context io;
  const auto loopThread = std::this_thread::get_id();
  std::thread library;
  int value = 0;
  std::thread::id resumedThread;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    value = co_await Await<int>([&](Resumer<int> resume) {
      library = std::thread([r = std::move(resume)]() mutable { r(42); });
    });
    resumedThread = std::this_thread::get_id();
  }, asio::detached);
  io.run();
  library.join();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(resumedThread, loopThread);
}

}  // namespace
}  // namespace signaling::async
