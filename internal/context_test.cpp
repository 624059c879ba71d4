/*
 * Checks how contexts end and what they hand down: cancellation reaches descendants but not
 * parents, an expired deadline keeps its own error in a child, and the logger is inherited. The
 * coroutine tests use a local io_context and read their results after run() has returned, when no
 * work is left on it.
 */
#include "internal/context.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

namespace signaling {
namespace {

namespace asio = boost::asio;

TEST(ContextTest, ChildCancelledWithParentButNotReverse) {
  Context root = Context::Background().WithCancel();
  Context a = root.WithCancel();
  Context b = root.WithCancel();
  Context grandchild = a.WithCancel();
  // Cancelling the middle of the tree: the grandchild below ends too, while the root above and the
  // sibling b go on.
  a.Cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(b.Done());
  root.Cancel();
  EXPECT_TRUE(b.Done());
  ASSERT_TRUE(b.Err().has_value());
  EXPECT_EQ(b.Err()->Text(), "context canceled");
  // A child of a cancelled context starts cancelled.
  EXPECT_TRUE(root.WithCancel().Done());

  // A logger's child is cancelled with its parent, and on its own without
  // touching the parent (sessions use it as their cancellable context).
  Context parent = Context::Background().WithCancel();
  Context withLogger = parent.WithLogger(std::make_shared<log::MemoryLogger>());
  withLogger.Cancel();
  EXPECT_TRUE(withLogger.Done());
  EXPECT_FALSE(parent.Done());
  Context another = parent.WithLogger(std::make_shared<log::MemoryLogger>());
  parent.Cancel();
  EXPECT_TRUE(another.Done());
}

TEST(ContextTest, DeadlineCancelsWithDeadlineError) {
  asio::io_context io;
  Context ctx = Context::Background().WithTimeout(io.get_executor(), std::chrono::milliseconds(10));
  // This child has no timer of its own. After 10 ms the parent's timer ends the parent, whose
  // callback passes the deadline flag on, so the child does not report a plain cancellation.
  Context child = ctx.WithCancel();
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await child.Wait();
    woke = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(woke);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(kErrDeadlineExceeded));
}

TEST(ContextTest, WaitCanBeCancelledByTheAwaitingOperation) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Context ctx = Context::Background().WithCancel();
  bool timerWon = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(5));
    // The operator cancels the operand that loses. Index 1 is the timer, which fires after 5 ms;
    // run() can return only if the abandoned Wait ends as well, and the context itself stays open.
    auto result = co_await (ctx.Wait() || timer.async_wait(asio::use_awaitable));
    timerWon = result.index() == 1;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(timerWon);
  EXPECT_FALSE(ctx.Done());
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiters) {
  // Many rounds vary whether the cancel comes before, during or after the start of the waits. A
  // lost wakeup would show as a count below 4 or as a hang.
  for (int round = 0; round < 200; ++round) {
    asio::io_context io;
    Context ctx = Context::Background().WithCancel();
    int woke = 0;
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await ctx.Wait();
        ++woke;
      }, asio::detached);
    }
    std::thread canceller([&] { ctx.Cancel(); });
    io.run();
    canceller.join();
    EXPECT_EQ(woke, 4);
  }
}

TEST(ContextTest, LoggerIsInherited) {
  auto logger = std::make_shared<log::MemoryLogger>();
  Context ctx = NewLoggerContext(Context::Background(), logger).WithCancel();
  LOGF(LoggerFromContext(ctx), "hello %d", 5);
  EXPECT_TRUE(logger->Contains("context_test.cpp:"));
  EXPECT_TRUE(logger->Contains(": hello 5\n"));
  // Deriving a context with another logger leaves the background's own logger in place.
  EXPECT_EQ(&LoggerFromContext(Context::Background()), &log::StdLogger());
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulate) {
  Context root = Context::Background().WithCancel();
  // Each child's State goes at the end of its round and takes its callback off the root's event.
  for (int i = 0; i < 1000; ++i) {
    Context c = root.WithCancel();
    (void)c;
  }
  // Nothing observable but must not crash on cancel after children died.
  root.Cancel();
  EXPECT_TRUE(root.Done());
}

}  // namespace
}  // namespace signaling
