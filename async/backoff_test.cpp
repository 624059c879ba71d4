/*
 * Checks the growth of the waits with a sleeper that only records them, and the effect of a
 * context with the default sleep. Each coroutine writes to locals captured by reference, which are
 * read after io.run has returned and the coroutine has ended.
 */
#include "async/backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/wait.h"

namespace signaling::async {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BackoffTest, DoublesUpToMaximumAndResets) {
  std::vector<Backoff::Duration> waits;
  // Returns without suspending for time, so the test sees waits of several seconds without
  // spending them.
  Backoff backoff(seconds(1), seconds(8), [&](Context, Backoff::Duration d) -> asio::awaitable<void> {
    waits.push_back(d);
    co_return;
  });
  asio::io_context io;
  Context ctx = Context::Background();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(backoff.NextWait(), seconds(1));
    for (int i = 0; i < 5; ++i) co_await backoff.Wait(ctx);
    EXPECT_EQ(backoff.NextWait(), seconds(8));
    backoff.Reset();
    EXPECT_EQ(backoff.NextWait(), seconds(1));
    co_await backoff.Wait(ctx);
    EXPECT_EQ(backoff.NextWait(), seconds(2));
  }, asio::detached);
  io.run();
  const std::vector<Backoff::Duration> want = {seconds(1), seconds(2), seconds(4), seconds(8), seconds(8), seconds(1)};
  EXPECT_EQ(waits, want);
}

// Doubling from 1 s reaches 256 s after eight waits, and the ninth step is cut to 300 s instead of
// 512 s. Twelve waits also show that it stays there.
TEST(BackoffTest, UnevenMaximumIsReachedExactly) {
  Backoff backoff(seconds(1), seconds(300));
  asio::io_context io;
  // Never waits: the context is already cancelled.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 12; ++i) co_await backoff.Wait(ctx);
  }, asio::detached);
  io.run();
  EXPECT_EQ(backoff.NextWait(), seconds(300));
}

TEST(BackoffTest, RealWaitAndCancellation) {
  asio::io_context io;
  Backoff backoff(milliseconds(20), seconds(60));
  Context ctx = Context::Background().WithCancel();
  Backoff::Duration first{}, second{};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    co_await backoff.Wait(ctx);
    first = Clock::now() - start;
    // The second wait would take 40 ms; the context ends after 5 ms.
    Context shortCtx = ctx.WithTimeout(io.get_executor(), milliseconds(5));
    start = Clock::now();
    co_await backoff.Wait(shortCtx);
    second = Clock::now() - start;
  }, asio::detached);
  io.run();
  EXPECT_GE(first, milliseconds(20));
  EXPECT_LT(second, milliseconds(40));
  // A wait cut short still counts as a full step: 20 ms, then 40 ms, then 80 ms.
  EXPECT_EQ(backoff.NextWait(), milliseconds(80));
}

TEST(SleepTest, ReturnsContextErrorWhenEndedFirst) {
  asio::io_context io;
  // Optionals tell a sleep that never returned from one that returned a status.
  std::optional<Status> full, cut;
  Context ctx = Context::Background().WithTimeout(io.get_executor(), milliseconds(10));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    full = co_await Sleep(Context::Background(), milliseconds(1));
    // The context's 10 ms end this sleep long before its 30 s.
    cut = co_await Sleep(ctx, seconds(30));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(full && cut);
  EXPECT_TRUE(full->ok());
  ASSERT_FALSE(cut->ok());
  EXPECT_EQ(cut->error().Text(), "context deadline exceeded");
}

}  // namespace
}  // namespace signaling::async
