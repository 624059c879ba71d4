/*
 * Runs FanOut over a table of task delays and checks that it waits for every task, overlaps them
 * and rethrows a failure. A coroutine spawned on the io_context awaits FanOut, while its tasks
 * sleep and then append their index to a shared vector. The checks come after io.run() has
 * returned, and one thread runs all of it, so the captured locals need no lock.
 */
#include "async/fan_out.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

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

struct Case {
  std::string name;
  // One task per entry. Delays within a case must differ, as std::sort promises no order for equal
  // ones.
  std::vector<int> delaysMs;
  int failAt;  // index whose task throws, or -1
};

class FanOutTest : public ::testing::TestWithParam<Case> {};

// Every task runs to its end, in parallel, before FanOut completes; a
// failure is reported once all have ended.
TEST_P(FanOutTest, WaitsForAllTasks) {
  const Case& c = GetParam();
  asio::io_context io;
  std::vector<int> finished;
  bool completed = false;
  std::string error;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<int> items;
    for (size_t i = 0; i < c.delaysMs.size(); ++i) items.push_back(static_cast<int>(i));
    try {
      co_await FanOut(io.get_executor(), items, [&](int i) -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(c.delaysMs[i]));
        co_await timer.async_wait(asio::use_awaitable);
        // Recorded before the throw, so a failing task counts as finished too.
        finished.push_back(i);
        if (i == c.failAt) throw std::runtime_error("task " + std::to_string(i) + " failed");
      });
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Reached after a normal end and after a caught exception; it stays false if FanOut never
    // resumes.
    completed = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(completed);
  EXPECT_EQ(finished.size(), c.delaysMs.size());
  EXPECT_EQ(error, c.failAt < 0 ? "" : "task " + std::to_string(c.failAt) + " failed");
  // In parallel: the tasks end in the order of their delays, not of their
  // start.
  std::vector<int> byDelay(c.delaysMs.size());
  for (size_t i = 0; i < byDelay.size(); ++i) byDelay[i] = static_cast<int>(i);
  // Delays {30, 10, 20} sort the indexes to {1, 2, 0}, whereas tasks run one after another would
  // give {0, 1, 2}.
  std::sort(byDelay.begin(), byDelay.end(), [&](int a, int b) { return c.delaysMs[a] < c.delaysMs[b]; });
  EXPECT_EQ(finished, byDelay);
}

// In "failure", task 2 throws at 20 ms while task 1 sleeps until 40 ms, so a full list of three
// shows that FanOut kept waiting after the error.
INSTANTIATE_TEST_SUITE_P(Cases, FanOutTest,
                         ::testing::Values(Case{"none", {}, -1}, Case{"three", {30, 10, 20}, -1},
                                           Case{"failure", {10, 40, 20}, 2}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace signaling::async
