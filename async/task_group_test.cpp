#include "async/task_group.h"

#include <functional>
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

// An object that starts its tasks one after the other in its own lane.
struct LaneOwner {
  explicit LaneOwner(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  TaskGroup::Lane lane;
  int ends = 0;  // lane tasks seen ended
};

asio::awaitable<void> EndAtOnce(int* ended) {
  ++*ended;
  co_return;
}

TEST(TaskGroupTest, LaneRunsOneTaskAfterAnotherAndHoldsItsOwnerWhileOneRuns) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto logger = std::make_shared<log::MemoryLogger>();
  auto group = TaskGroup::Create(logger, "lanes");
  auto owner = std::make_shared<LaneOwner>(io.get_executor());
  int ended = 0;
  // The lane is used from its executor, as a connection does.
  auto spawn = [&](asio::awaitable<void> task, std::function<void()> then) {
    bool started = false;
    asio::post(io, [&] { started = group->SpawnOn(owner->lane, owner->executor, owner, std::move(task), then); });
    io.run_for(5ms);
    return started;
  };
  // The end of the first task starts the next one in the same lane.
  ASSERT_TRUE(spawn(Sleep(1ms, &ended), [&] {
    ++owner->ends;
    EXPECT_EQ(group->Size(), 0u);
    EXPECT_TRUE(group->SpawnOn(owner->lane, owner->executor, owner, Sleep(1ms, &ended), [&] { ++owner->ends; }));
  }));
  io.run_for(30ms);
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(owner->ends, 2);
  EXPECT_EQ(group->Size(), 0u);
  EXPECT_EQ(owner.use_count(), 1);  // released once the tasks ended

  ASSERT_TRUE(spawn(Sleep(1h, &ended), [&] { ++owner->ends; }));
  EXPECT_EQ(group->Size(), 1u);
  EXPECT_EQ(owner.use_count(), 2);
  // A task of another kind beside it.
  ASSERT_TRUE(group->Spawn(io.get_executor(), Sleep(1h, &ended)));
  EXPECT_EQ(group->Size(), 2u);
  group->Stop();
  io.run_for(50ms);
  EXPECT_TRUE(group->WaitBlocking(0ms));
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(owner->ends, 3);
  EXPECT_EQ(group->Size(), 0u);
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_FALSE(logger->Contains("ended with"));

  EXPECT_FALSE(spawn(Sleep(1ms, &ended), [&] { ++owner->ends; }));
  EXPECT_EQ(owner->ends, 3);
  EXPECT_EQ(owner.use_count(), 1);
}

// A stop that reaches a task's executor after the task has ended (its
// completion was already queued) finds nothing to cancel and frees what it
// held; the group still ends.
TEST(TaskGroupTest, StopArrivingAfterTheTaskEndedIsHarmless) {
  for (bool inLane : {true, false}) {
    SCOPED_TRACE(inLane ? "lane" : "own record");
    asio::io_context io;
    auto group = TaskGroup::Create(nullptr, "late stop");
    auto owner = std::make_shared<LaneOwner>(io.get_executor());
    int ended = 0;
    asio::post(io, [&] {
      const bool started = inLane ? group->SpawnOn(owner->lane, owner->executor, owner, EndAtOnce(&ended), [] {})
                                  : group->Spawn(io.get_executor(), EndAtOnce(&ended));
      EXPECT_TRUE(started);
      EXPECT_EQ(ended, 1);  // ran inline; its end is queued
      EXPECT_EQ(group->Size(), 1u);
      group->Stop();
    });
    io.run();
    EXPECT_TRUE(group->WaitBlocking(0ms));
    EXPECT_EQ(group->Size(), 0u);
    EXPECT_EQ(owner.use_count(), 1);
  }
}

// A loop destroyed while a task still waits destroys the task unfinished:
// the task leaves the group and lets go of its owner all the same.
TEST(TaskGroupTest, TaskAbandonedWithItsLoopLeavesTheGroupAndItsOwner) {
  for (bool inLane : {true, false}) {
    SCOPED_TRACE(inLane ? "lane" : "own record");
    auto group = TaskGroup::Create(nullptr, "abandoned");
    std::weak_ptr<LaneOwner> weak;
    int ended = 0;
    {
      asio::io_context io;
      auto owner = std::make_shared<LaneOwner>(io.get_executor());
      weak = owner;
      asio::post(io, [&] {
        EXPECT_TRUE(inLane ? group->SpawnOn(owner->lane, owner->executor, owner, Sleep(1h, &ended), [] {})
                           : group->Spawn(io.get_executor(), Sleep(1h, &ended)));
      });
      io.run_for(10ms);
      EXPECT_EQ(group->Size(), 1u);
      owner.reset();
      EXPECT_EQ(weak.expired(), !inLane);
    }
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(group->Size(), 0u);
    group->Stop();
    EXPECT_TRUE(group->WaitBlocking(0ms));
  }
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
