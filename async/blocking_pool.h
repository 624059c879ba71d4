#pragma once

// Blocking work (files, archives, configuration re-reads) never runs on an
// event loop. BlockingPool runs it on a few threads of its own and hands the
// result back to the loop of the coroutine that awaits it:
//
//   auto data = co_await async::BlockingPool::Default().Run([&file] { return ReadFile(file); });
//
// The pool is bounded: when maxQueued jobs wait already, Run refuses the new
// one with "blocking pool is full" instead of queueing without limit.
//
// Resumer is the one way a thread that is not a loop (a library's callback
// thread, the pool) hands a result to an awaiting coroutine: it posts the
// completion to the coroutine's own executor, so the coroutine never runs
// on the foreign thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/error.h"

namespace signaling::async {

// Resumer<T> completes an awaiting coroutine exactly once, from any thread.
template <typename T>
class Resumer {
 public:
  using Handler = boost::asio::any_completion_handler<void(T)>;
  template <typename H>
  static Resumer From(H handler) {
    return Resumer(boost::asio::get_associated_executor(handler), Handler(std::move(handler)));
  }
  Resumer(Resumer&&) = default;
  Resumer& operator=(Resumer&&) = default;

  void operator()(T value) {
    if (!handler_) return;
    boost::asio::post(executor_, [h = std::move(*handler_), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
    handler_.reset();
    // Only now may the loop run out of work: until the post has returned,
    // this thread still touches the loop.
    work_ = boost::asio::any_io_executor();
  }

  // CancellationSlot is where the awaiting coroutine's cancellation arrives
  // (not connected when it cannot be cancelled). An operation that can end
  // early installs its handler there, on the awaiting coroutine's thread,
  // and still calls the Resumer exactly once.
  boost::asio::cancellation_slot CancellationSlot() const {
    return handler_ ? handler_->get_cancellation_slot() : boost::asio::cancellation_slot();
  }

 private:
  Resumer(boost::asio::any_io_executor executor, Handler handler)
      : executor_(executor),
        work_(boost::asio::prefer(std::move(executor), boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}
  boost::asio::any_io_executor executor_;
  // Keeps the awaiting coroutine's loop running while the result is on its
  // way (a loop that ran out of work and was destroyed meanwhile would be
  // touched by the post).
  boost::asio::any_io_executor work_;
  std::optional<Handler> handler_;
};

// Await starts an operation that reports its result through a Resumer
// (typically from a library thread) and waits for it.
template <typename T, typename Start>
boost::asio::awaitable<T> Await(Start start) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [start = std::move(start)](auto handler) mutable {
        start(Resumer<T>::From(std::move(handler)));
      },
      boost::asio::use_awaitable);
}

class BlockingPool {
 public:
  BlockingPool(size_t threads, size_t maxQueued);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The process-wide pool: 2 threads, at most 64 jobs waiting.
  static BlockingPool& Default();

  // Run calls fn on a pool thread and returns its result on the awaiting
  // coroutine's executor; an error when the pool is full. A function that
  // returns a Result (or Status) has its own type returned; any other value
  // comes wrapped in a Result.
  template <typename R>
  using RunResult = std::conditional_t<std::is_constructible_v<R, Error>, R, Result<R>>;

  template <typename F, typename R = std::invoke_result_t<F&>>
  boost::asio::awaitable<RunResult<R>> Run(F fn) {
    if (finished_.load()) co_return RunResult<R>(Error("blocking pool is finished"));
    if (!acquire()) co_return RunResult<R>(Error("blocking pool is full"));
    auto job = std::make_shared<F>(std::move(fn));
    R value = co_await Await<R>([this, job](Resumer<R> resume) mutable {
      boost::asio::post(pool_, [this, job, resume = std::move(resume)]() mutable {
        R result = (*job)();
        release();
        resume(std::move(result));
      });
    });
    co_return RunResult<R>(std::move(value));
  }

  size_t Queued() const { return queued_.load(); }

  // Finish waits for every job already taken to end and refuses new ones
  // ("blocking pool is finished"). A program calls it before its loops go
  // away: a job still running would otherwise hand its result to a loop
  // that no longer exists.
  void Finish();

 private:
  bool acquire();
  void release() { queued_.fetch_sub(1); }

  const size_t maxQueued_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> finished_{false};
  boost::asio::thread_pool pool_;
};

}  // namespace signaling::async
