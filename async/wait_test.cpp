#include "async/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace signaling::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by several threads with no strand: the waiters' own
// handlers may run on any of them while wake-ups come from other threads.
class SharedContext {
 public:
  explicit SharedContext(int threads) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~SharedContext() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Waits until count reaches want or the time is up (no timing assertions:
// the limit only keeps a broken build from hanging).
bool WaitFor(const std::atomic<int>& count, int want) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (count.load() < want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WaitAnyTest, WakeUpsRacingTheStartOfTheWaitOnASharedContext) {
  constexpr int kRounds = 20;
  constexpr int kWaiters = 200;
  SharedContext shared(4);
  std::mt19937 random(12345);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::shared_ptr<OneShotEvent>> events;
    for (int i = 0; i < kWaiters; ++i) events.push_back(std::make_shared<OneShotEvent>());
    std::atomic<int> woken{0};
    std::atomic<int> early{0};
    for (int i = 0; i < kWaiters; ++i) {
      // Each waiter waits for its own event and for one shared by a
      // neighbour, so that one Set wakes two waits at once.
      std::vector<std::shared_ptr<OneShotEvent>> mine{events[i], events[(i + 1) % kWaiters]};
      asio::co_spawn(shared.io(), [mine, &woken, &early]() -> asio::awaitable<void> {
        co_await WaitAny(mine, std::chrono::steady_clock::now() + 60s);
        if (!mine[0]->IsSet() && !mine[1]->IsSet()) early.fetch_add(1);
        woken.fetch_add(1);
      }, asio::detached);
    }
    // Two setters, each with random pauses, so that some events are set
    // before their waits start, some while they start, some after.
    std::vector<int> order(kWaiters);
    for (int i = 0; i < kWaiters; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::vector<std::thread> setters;
    for (int s = 0; s < 2; ++s) {
      setters.emplace_back([&, s, seed = random()] {
        std::mt19937 r(seed);
        for (size_t k = s; k < order.size(); k += 2) {
          if (r() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r() % 50));
          events[order[k]]->Set();
        }
      });
    }
    for (auto& t : setters) t.join();
    ASSERT_TRUE(WaitFor(woken, kWaiters)) << "round " << round << ": " << woken.load() << " of " << kWaiters;
    EXPECT_EQ(early.load(), 0);
  }
}

TEST(WaitAnyTest, DeadlineEndsTheWaitOnASharedContext) {
  SharedContext shared(4);
  constexpr int kWaiters = 100;
  std::atomic<int> done{0};
  std::atomic<int> setEvents{0};
  std::vector<std::shared_ptr<OneShotEvent>> events;
  for (int i = 0; i < kWaiters; ++i) events.push_back(std::make_shared<OneShotEvent>());
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(shared.io(), [event = events[i], &done, &setEvents, i]() -> asio::awaitable<void> {
      co_await WaitAny({event}, std::chrono::steady_clock::now() + std::chrono::milliseconds(i % 5));
      if (event->IsSet()) setEvents.fetch_add(1);
      done.fetch_add(1);
    }, asio::detached);
  }
  ASSERT_TRUE(WaitFor(done, kWaiters));
  EXPECT_EQ(setEvents.load(), 0);
  // Setting the events after their waits ended touches nothing.
  for (auto& e : events) e->Set();
}

TEST(SleepTest, ContextEndsRacingTheStartOfTheSleepOnASharedContext) {
  SharedContext shared(4);
  constexpr int kSleepers = 300;
  std::atomic<int> cancelled{0};
  std::atomic<int> done{0};
  std::vector<Context> contexts;
  for (int i = 0; i < kSleepers; ++i) contexts.push_back(Context::Background().WithCancel());
  for (int i = 0; i < kSleepers; ++i) {
    asio::co_spawn(shared.io(), [ctx = contexts[i], &cancelled, &done]() -> asio::awaitable<void> {
      Status st = co_await Sleep(ctx, 60s);
      if (!st.ok()) cancelled.fetch_add(1);
      done.fetch_add(1);
    }, asio::detached);
  }
  std::mt19937 r(7);
  for (auto& ctx : contexts) {
    if (r() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r() % 30));
    ctx.Cancel();
  }
  ASSERT_TRUE(WaitFor(done, kSleepers));
  EXPECT_EQ(cancelled.load(), kSleepers);
}

}  // namespace
}  // namespace signaling::async
