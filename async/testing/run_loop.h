#pragma once

// Test helpers for coroutine bodies on a loop of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/loops.h"

namespace signaling::async::testing {

// RunLoop runs a test body on a fresh single-threaded loop (registered, so
// owners are checked), and the loop until it runs out of work: what the body
// leaves behind ends on its own, and a thread handing a result back may
// still hold the loop's work for a moment, so the loop is not simply
// stopped. A loop that does not end within the limit fails the test.
inline void RunLoop(std::function<boost::asio::awaitable<void>()> body,
                    std::chrono::seconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context io;
  RegisterLoop(io);
  bool done = false;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool stuck = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return ended; })) {
      stuck = true;
      io.stop();
    }
  });
  io.run();
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  watchdog.join();
  UnregisterLoop(io);
  EXPECT_TRUE(done);
  EXPECT_FALSE(stuck) << "the loop did not run out of work";
}

// Sleep waits on the calling coroutine's executor.
inline boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// WaitUntil polls pred on the loop every `every`; false when it did not
// come true within the limit.
inline boost::asio::awaitable<bool> WaitUntil(std::function<bool()> pred,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5),
                                              std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await Sleep(every);
  }
  co_return true;
}

// ThreadedLoops runs a test's loops, each on a thread of its own, until it
// goes away.
class ThreadedLoops {
 public:
  explicit ThreadedLoops(size_t count = 3) : loops(count), runner_([this] { loops.Run(); }) {}
  ~ThreadedLoops() {
    loops.Stop();
    runner_.join();
  }
  Loops loops;

 private:
  std::thread runner_;
};

// RunBodyOn runs a test body on the loop and waits for it; a body that does
// not end within the limit means something hangs, and the program stops
// there (a stuck loop cannot be torn down).
inline void RunBodyOn(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
                      std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto done = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "a test body hangs\n");
    std::abort();
  }
  done.get();
}

}  // namespace signaling::async::testing
