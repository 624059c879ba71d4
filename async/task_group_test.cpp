#include "async/task_group.h"

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace signaling::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> Sleep(std::chrono::milliseconds d, int* ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  struct Mark {
    int* ended;
    ~Mark() { ++*ended; }
  } mark{ended};
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(TaskGroupTest, StopCancelsRunningTasksAndWaitSeesThemEnd) {
  asio::io_context io;
  auto logger = std::make_shared<log::MemoryLogger>();
  auto group = TaskGroup::Create(logger, "test");
  int ended = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(group->Spawn(io.get_executor(), Sleep(1h, &ended)));
  ASSERT_TRUE(group->Spawn(io.get_executor(), Sleep(1ms, &ended)));
  io.run_for(50ms);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(group->Size(), 3u);

  bool waited = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await group->Wait();
    waited = true;
  }, asio::detached);
  io.run_for(10ms);
  EXPECT_FALSE(waited);  // not stopped yet
  group->Stop();
  io.run_for(100ms);
  EXPECT_TRUE(waited);
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(group->Size(), 0u);
  // Cancellation is the normal end of a stopped task, not an error.
  EXPECT_FALSE(logger->Contains("ended with"));
  EXPECT_FALSE(group->Spawn(io.get_executor(), Sleep(1ms, &ended)));
}

TEST(TaskGroupTest, EscapedExceptionsAreLogged) {
  asio::io_context io;
  auto logger = std::make_shared<log::MemoryLogger>();
  auto group = TaskGroup::Create(logger, "rooms");
  ASSERT_TRUE(group->Spawn(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }()));
  io.run_for(20ms);
  EXPECT_TRUE(logger->Contains("Task of rooms ended with an error: boom"));
  EXPECT_EQ(group->Size(), 0u);
}

TEST(TaskGroupTest, WaitBlockingFromAnotherThread) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto group = TaskGroup::Create(nullptr, "blocking");
  int ended = 0;
  ASSERT_TRUE(group->Spawn(io.get_executor(), Sleep(1h, &ended)));
  EXPECT_FALSE(group->WaitBlocking(20ms));
  group->Stop();
  EXPECT_TRUE(group->WaitBlocking(2s));
  work.reset();
  loop.join();
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace signaling::async
