#pragma once

// TaskGroup owns the background coroutines of one component.
//
//   auto tasks = async::TaskGroup::Create(logger, "hub");
//   tasks->Spawn(executor, run());          // false once the group stopped
//   ...
//   tasks->Stop();                          // cancels every running task
//   co_await tasks->Wait();                 // all of them have ended
//
// A task is cancelled through its cancellation slot with terminal
// cancellation: the asynchronous operation it awaits ends with
// operation_aborted and its next co_await throws, so the task unwinds.
// An exception that escapes a task is logged (a cancelled task's
// operation_aborted is not). Every method is safe from any thread.

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "internal/event.h"
#include "internal/mutex.h"
#include "log/log.h"

namespace signaling::async {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  static std::shared_ptr<TaskGroup> Create(std::shared_ptr<log::Logger> logger, std::string name);

  // Spawn starts the task on the executor; false (and the task is not
  // started) once Stop was called.
  bool Spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  // SpawnMember runs a member coroutine of an object that it keeps alive
  // until the coroutine has ended.
  template <typename T>
  bool SpawnMember(const boost::asio::any_io_executor& executor, std::shared_ptr<T> self,
                   boost::asio::awaitable<void> (T::*member)()) {
    return Spawn(executor, runMember(std::move(self), member));
  }

  // Stop refuses new tasks and cancels the running ones.
  void Stop();
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Wait completes once the group is stopped and every task has ended.
  boost::asio::awaitable<void> Wait();
  // WaitBlocking is Wait for a thread that runs no loop of the group's
  // tasks; false when they did not end within the timeout.
  bool WaitBlocking(std::chrono::milliseconds timeout);
  size_t Size() const;

 private:
  template <typename T>
  static boost::asio::awaitable<void> runMember(std::shared_ptr<T> self, boost::asio::awaitable<void> (T::*member)()) {
    co_await ((*self).*member)();
  }
  struct Task {
    boost::asio::any_io_executor executor;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };
  TaskGroup(std::shared_ptr<log::Logger> logger, std::string name);
  void finished(uint64_t id, std::exception_ptr error);
  void maybeDone();

  const std::shared_ptr<log::Logger> logger_;
  const std::string name_;
  std::atomic<bool> stopped_{false};
  mutable Mutex mu_;
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Task> tasks_ GUARDED_BY(mu_);
  std::shared_ptr<OneShotEvent> done_ = std::make_shared<OneShotEvent>();
};

}  // namespace signaling::async
