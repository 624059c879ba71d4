/*
 * Checks what ends a wait: a notification of its key, a reset, or the end of its context. The
 * fixture tests run on one thread, and their coroutines advance only while the test polls or runs
 * the loop, so an optional that is still empty after such a step means the wait goes on. The last
 * test instead notifies from one thread while two others run the loop.
 */
#include "async/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace signaling::async {
namespace {

namespace asio = boost::asio;

class NotifierTest : public ::testing::Test {
 protected:
  // Starts a task waiting on the waiter; the outcome lands in *result.
  void startWait(Notifier::Waiter waiter, Context ctx, std::optional<Status>* result) {
    // The lambda is passed uncalled so that co_spawn keeps its captures alive as long as the
    // coroutine; the result is a raw pointer, whose target must still exist when the wait ends.
    asio::co_spawn(io_, [waiter, ctx, result]() -> asio::awaitable<void> {
      *result = co_await waiter.Wait(ctx);
    }, asio::detached);
  }
  void runPending() {
    // A poll that runs out of work leaves the loop stopped, and a later poll would then return
    // without running anything, so it is restarted first.
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  Notifier notifier_;
  Context ctx_ = Context::Background().WithCancel();
};

TEST_F(NotifierTest, OneNotifyWakesAllWaitersOfKey) {
  auto [w1, release1] = notifier_.NewWaiter("key");
  auto [w2, release2] = notifier_.NewWaiter("key");
  auto [other, releaseOther] = notifier_.NewWaiter("other");
  std::optional<Status> r1, r2, r3;
  startWait(w1, ctx_, &r1);
  startWait(w2, ctx_, &r2);
  startWait(other, ctx_, &r3);
  runPending();
  EXPECT_FALSE(r1 || r2 || r3);

  notifier_.Notify("key");
  runPending();
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(r1->ok());
  EXPECT_TRUE(r2->ok());
  EXPECT_FALSE(r3.has_value());
  release1();
  release2();

  // A waiter registered after the notification waits for the next one.
  auto [late, releaseLate] = notifier_.NewWaiter("key");
  std::optional<Status> r4;
  startWait(late, ctx_, &r4);
  runPending();
  EXPECT_FALSE(r4.has_value());
  notifier_.Notify("key");
  runPending();
  ASSERT_TRUE(r4);
  EXPECT_TRUE(r4->ok());
  releaseLate();

  ctx_.Cancel();
  runPending();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->error().Text(), "context canceled");
  releaseOther();
}

TEST_F(NotifierTest, ContextEndingFirstReturnsItsError) {
  auto [waiter, release] = notifier_.NewWaiter("key");
  std::optional<Status> result;
  Context ctx = ctx_.WithTimeout(io_.get_executor(), std::chrono::milliseconds(5));
  startWait(waiter, ctx, &result);
  // Blocks until the 5 ms timeout has ended the wait; a poll could return before that with the
  // result still empty.
  io_.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().Text(), "context deadline exceeded");
  EXPECT_TRUE(result->error().Is(kErrDeadlineExceeded));
  release();

  // An already-ended context returns at once.
  auto [w2, release2] = notifier_.NewWaiter("key");
  Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  startWait(w2, cancelled, &result);
  runPending();
  // The result still held the deadline error of the first wait, so this also shows that the second
  // one overwrote it.
  EXPECT_TRUE(result->error().Is(kErrCanceled));
  release2();
}

TEST_F(NotifierTest, ReleaseForgetsKeyAfterLastWaiter) {
  auto [w1, release1] = notifier_.NewWaiter("key");
  auto [w2, release2] = notifier_.NewWaiter("key");
  std::optional<Status> r2;
  startWait(w2, ctx_, &r2);
  release1();
  release1();  // a second call does nothing
  runPending();
  EXPECT_FALSE(r2.has_value()) << "releasing another waiter must not wake this one";
  release2();

  // The key is forgotten: a new waiter gets a new event, which the
  // release function of an old registration does not touch.
  auto [w3, release3] = notifier_.NewWaiter("key");
  std::optional<Status> r3;
  startWait(w3, ctx_, &r3);
  // A repeated call, made while the key belongs to w3: if it removed the key, the notification
  // below would miss w3 and r3 would stay empty.
  release2();
  runPending();
  EXPECT_FALSE(r3.has_value());
  notifier_.Notify("key");
  runPending();
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->ok());
  release3();
}

TEST_F(NotifierTest, ResetWakesEveryone) {
  auto [w1, release1] = notifier_.NewWaiter("a");
  auto [w2, release2] = notifier_.NewWaiter("b");
  std::optional<Status> r1, r2;
  startWait(w1, ctx_, &r1);
  startWait(w2, ctx_, &r2);
  runPending();
  notifier_.Reset();
  runPending();
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(r1->ok() && r2->ok());
  release1();
  release2();
  notifier_.Notify("a");  // nothing left to notify
}

TEST(NotifierThreadsTest, NotifyFromOtherThreads) {
  asio::io_context io;
  Notifier notifier;
  Context ctx = Context::Background().WithCancel();
  constexpr int kKeys = 50;
  std::atomic<int> woke{0};
  std::vector<std::function<void()>> releases;
  for (int i = 0; i < kKeys; ++i) {
    for (int j = 0; j < 2; ++j) {
      auto [waiter, release] = notifier.NewWaiter(std::to_string(i));
      releases.push_back(release);
      // Two threads run the loop, so each coroutine gets its own strand, and the counter they
      // share is atomic.
      asio::co_spawn(asio::make_strand(io), [waiter, ctx, &woke]() -> asio::awaitable<void> {
        if ((co_await waiter.Wait(ctx)).ok()) ++woke;
      }, asio::detached);
    }
  }
  // Races with the runners: a key may be notified before its coroutines have begun to wait, and
  // those waits must succeed too, giving 2 * 50 = 100.
  std::thread notifierThread([&] {
    for (int i = 0; i < kKeys; ++i) notifier.Notify(std::to_string(i));
  });
  std::vector<std::thread> runners;
  // The coroutines are spawned before this, as run() returns at once on a loop without work.
  for (int t = 0; t < 2; ++t) runners.emplace_back([&] { io.run(); });
  notifierThread.join();
  for (auto& t : runners) t.join();
  EXPECT_EQ(woke.load(), 2 * kKeys);
  for (auto& r : releases) r();
}

}  // namespace
}  // namespace signaling::async
