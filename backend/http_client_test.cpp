/*
 * Exercises Pool through Take and Put, with coroutines on event loops and no HTTP request sent.
 * The first test makes eight workers on two loops compete for two clients and counts the holders
 * in atomics. The second lets a waiter time out and then checks that the client it waited for can
 * still be taken. Both hand back what they took before they end.
 */
#include "backend/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/testing/run_loop.h"

namespace signaling::backend {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Clients of one host handed back and forth between coroutines on two loops:
// every Take is served, and none is lost or handed out twice.
TEST(PoolTest, ClientsPassBetweenLoopsWithoutLoss) {
  auto transport = std::make_shared<HttpTransport>(TransportOptions{});
  auto pool = std::make_shared<Pool>(transport, 2, nullptr);
  async::testing::ThreadedLoops threads(2);
  constexpr int kWorkers = 8;
  constexpr int kRounds = 200;
  std::atomic<int> inUse{0};
  std::atomic<int> overbooked{0};
  std::atomic<int> served{0};
  std::vector<std::future<void>> done;
  for (int w = 0; w < kWorkers; ++w) {
    done.push_back(asio::co_spawn(
        threads.loops.At(w % 2),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto client = co_await pool->Take(Context::Background());
            if (!client) co_return;
            // fetch_add returns the count before this worker joined, so 0 or 1 is fine for a pool
            // of two, while 2 means a third holder.
            if (inUse.fetch_add(1) >= 2) overbooked.fetch_add(1);
            served.fetch_add(1);
            if (i % 3 == 0) {
              asio::steady_timer t(co_await asio::this_coro::executor, 100us);
              co_await t.async_wait(asio::use_awaitable);
            }
            // The count drops before Put, since a worker woken by Put could otherwise add itself
            // while this one still counts, and look overbooked.
            inUse.fetch_sub(1);
            pool->Put(std::move(*client));
          }
        },
        asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  for (auto& f : done) f.get();
  EXPECT_EQ(served.load(), kWorkers * kRounds);
  EXPECT_EQ(overbooked.load(), 0);
  EXPECT_EQ(pool->Free(), 2u);
}

// A waiter whose context ends gives up with the context's error; the client
// it would have had goes to the next waiter instead.
TEST(PoolTest, EndedWaiterLeavesTheQueue) {
  auto transport = std::make_shared<HttpTransport>(TransportOptions{});
  auto pool = std::make_shared<Pool>(transport, 1, nullptr);
  async::testing::RunLoop([&]() -> asio::awaitable<void> {
    auto held = co_await pool->Take(Context::Background());
    EXPECT_TRUE(held.ok());
    auto ctx = Context::Background().WithTimeout(co_await asio::this_coro::executor, 20ms);
    // The only client is held, so this Take has to wait until the 20 ms deadline ends it.
    auto late = co_await pool->Take(ctx);
    EXPECT_FALSE(late.ok());
    if (!late.ok()) EXPECT_TRUE(late.error().Is(kErrDeadlineExceeded)) << late.error().Text();
    pool->Put(std::move(*held));
    // A Put that served the ended waiter would leave 0 here.
    EXPECT_EQ(pool->Free(), 1u);
    auto again = co_await pool->Take(Context::Background());
    EXPECT_TRUE(again.ok());
    pool->Put(std::move(*again));
  });
}

}  // namespace
}  // namespace signaling::backend
