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
//
// Running tasks are linked into one list of the group; starting and
// ending a task takes one short lock each and no search. An object that
// starts short tasks one after the other (a connection, for each burst of
// received messages) keeps a Lane: the task's links and cancellation
// signal live in it, so that such a start takes no allocation either.
//
//   tasks->SpawnOn(lane_, executor_, shared_from_this(), process(), [this] { processed(); });

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

  // Lane is an object's place for its tasks in a group, one task at a
  // time. It belongs to the object (a member) and is used with one group.
  class Lane {
   public:
    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

   private:
    friend class TaskGroup;
    // Guarded by the group's mutex; set while a task runs.
    Lane* prev_ = nullptr;
    Lane* next_ = nullptr;
    const boost::asio::any_io_executor* executor_ = nullptr;
    std::weak_ptr<void> owner_;
    // Touched on the task's executor only: installed by the start, emitted
    // by a stop, cleared by the end.
    boost::asio::cancellation_signal signal_;
  };

  // Spawn starts the task on the executor; false (and the task is not
  // started) once Stop was called.
  bool Spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  // SpawnOn starts the task in the lane, which has no running task (a task
  // has ended once `then` was called). The owner holds the lane and the
  // executor and is kept until then has returned. Called on the executor;
  // then runs there too, after the task, and may start the lane's next
  // task. False (and the task is not started, then is not called) once
  // Stop was called.
  template <typename Then>
  bool SpawnOn(Lane& lane, const boost::asio::any_io_executor& executor, std::shared_ptr<void> owner,
               boost::asio::awaitable<void> task, Then then) {
    if (!join(lane, executor, owner)) return false;
    boost::asio::co_spawn(
        executor, std::move(task),
        boost::asio::bind_cancellation_slot(
            lane.signal_.slot(), [membership = Membership(shared_from_this(), lane, std::move(owner)),
                                  then = std::move(then)](std::exception_ptr e) mutable {
              auto owner = membership.End(e);
              then();
            }));
    return true;
  }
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
  // A task started by Spawn: a lane of its own, owned by its completion.
  struct Task : Lane {
    explicit Task(const boost::asio::any_io_executor& ex) : executor(ex) {}
    const boost::asio::any_io_executor executor;
  };
  // Membership is a running task's hold on its lane and owner, kept by
  // the task's completion handler. A handler destroyed without being
  // called (its loop went away first) still takes the lane out.
  class Membership {
   public:
    Membership(std::shared_ptr<TaskGroup> group, Lane& lane, std::shared_ptr<void> owner)
        : group_(std::move(group)), lane_(&lane), owner_(std::move(owner)) {}
    Membership(Membership&& other) noexcept
        : group_(std::move(other.group_)), lane_(std::exchange(other.lane_, nullptr)), owner_(std::move(other.owner_)) {}
    Membership& operator=(Membership&&) = delete;
    ~Membership() {
      if (lane_ != nullptr) group_->leave(*lane_, nullptr);
    }
    // End (on the task's executor) leaves the lane and hands back the owner.
    std::shared_ptr<void> End(std::exception_ptr error) {
      group_->leave(*std::exchange(lane_, nullptr), error);
      return std::move(owner_);
    }

   private:
    std::shared_ptr<TaskGroup> group_;
    Lane* lane_;
    std::shared_ptr<void> owner_;
  };

  TaskGroup(std::shared_ptr<log::Logger> logger, std::string name);
  // join links the lane for a task; false once stopped.
  bool join(Lane& lane, const boost::asio::any_io_executor& executor, const std::shared_ptr<void>& owner);
  // leave ends the lane's task.
  void leave(Lane& lane, std::exception_ptr error);
  void logError(std::exception_ptr error) const;
  void maybeDone();

  const std::shared_ptr<log::Logger> logger_;
  const std::string name_;
  std::atomic<bool> stopped_{false};
  mutable Mutex mu_;
  Lane* head_ GUARDED_BY(mu_) = nullptr;
  size_t size_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<OneShotEvent> done_ = std::make_shared<OneShotEvent>();
};

}  // namespace signaling::async
