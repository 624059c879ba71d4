/*
 * Keeps a mutex-guarded linked list of the lanes with a running task and sets an event once the
 * group is stopped and the list is empty. A start links its lane through join, and the task's
 * completion unlinks it through leave. Stop sets its flag and collects the lanes under one lock,
 * so a start either is refused or has its lane in the list by then. Both waits rest on the event.
 */
#include "async/task_group.h"

#include <condition_variable>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace signaling::async {

namespace asio = boost::asio;

std::shared_ptr<TaskGroup> TaskGroup::Create(std::shared_ptr<log::Logger> logger, std::string name) {
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(logger), std::move(name)));
}

TaskGroup::TaskGroup(std::shared_ptr<log::Logger> logger, std::string name)
    : logger_(logger ? std::move(logger) : log::StdLoggerPtr()), name_(std::move(name)) {}

bool TaskGroup::Spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto record = std::make_shared<Task>(executor);
  // The record serves as lane and owner at once; its own executor copy is passed because the lane
  // keeps only the address, which Stop uses later.
  Task& lane = *record;
  return SpawnOn(lane, lane.executor, std::move(record), std::move(task), [] {});
}

bool TaskGroup::join(Lane& lane, const asio::any_io_executor& executor, const std::shared_ptr<void>& owner) {
  MutexLock lock(mu_);
  if (stopped_.load(std::memory_order_relaxed)) return false;
  lane.executor_ = &executor;
  lane.owner_ = owner;
  lane.prev_ = nullptr;
  lane.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &lane;
  head_ = &lane;
  ++size_;
  return true;
}

void TaskGroup::logError(std::exception_ptr error) const {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // An aborted operation counts as a normal end only once the group is stopped; before that it
    // is logged like other errors.
    if (e.code() != asio::error::operation_aborted || !Stopped()) {
      LOGF(*logger_, "Task of %s ended with an error: %s", name_.c_str(), e.what());
    }
  } catch (const std::exception& e) {
    LOGF(*logger_, "Task of %s ended with an error: %s", name_.c_str(), e.what());
  } catch (...) {
    LOGF(*logger_, "Task of %s ended with an unknown exception", name_.c_str());
  }
}

void TaskGroup::leave(Lane& lane, std::exception_ptr error) {
  if (error) logError(error);
  // On the task's executor: a stop that arrives later finds nothing to
  // cancel, and the lane's next task installs its own handler.
  lane.signal_.slot().clear();
  bool done;
  {
    MutexLock lock(mu_);
    if (lane.prev_ != nullptr) {
      lane.prev_->next_ = lane.next_;
    } else {
      head_ = lane.next_;
    }
    if (lane.next_ != nullptr) lane.next_->prev_ = lane.prev_;
    lane.prev_ = lane.next_ = nullptr;
    // Only the weak reference goes here; the strong one is in the Membership, so the owner is not
    // destroyed under the lock.
    lane.owner_.reset();
    --size_;
    done = stopped_.load(std::memory_order_relaxed) && head_ == nullptr;
  }
  // Set after the lock is released, so that nothing it wakes runs with mu_ held.
  if (done) done_->Set();
}

void TaskGroup::maybeDone() {
  bool done;
  {
    MutexLock lock(mu_);
    done = stopped_.load(std::memory_order_relaxed) && head_ == nullptr;
  }
  if (done) done_->Set();
}

void TaskGroup::Stop() {
  std::vector<std::shared_ptr<Lane>> running;
  {
    MutexLock lock(mu_);
    if (stopped_.exchange(true)) return;
    running.reserve(size_);
    // Held through their owners until the cancellation has been delivered
    // (a linked lane's owner is alive: its task's completion holds it).
    for (Lane* lane = head_; lane != nullptr; lane = lane->next_) {
      // The new pointer shares the owner's reference count but points to the lane.
      if (auto owner = lane->owner_.lock()) running.emplace_back(std::move(owner), lane);
    }
  }
  // A cancellation signal is emitted on the executor of the task it
  // belongs to, never from another thread.
  for (auto& lane : running) {
    const asio::any_io_executor& executor = *lane->executor_;
    asio::post(executor, [lane = std::move(lane)] { lane->signal_.emit(asio::cancellation_type::terminal); });
  }
  // If no task was running, no leave will follow to set the event.
  maybeDone();
}

asio::awaitable<void> TaskGroup::Wait() {
  // The coroutine's own reference keeps the event alive while it is suspended, even if the group
  // goes away.
  auto done = done_;
  co_await done->Wait();
}

bool TaskGroup::WaitBlocking(std::chrono::milliseconds timeout) {
  // Shared with the callback, which may run after a timeout has already ended this call.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  done_->OnSet([state, flag] {
    std::lock_guard lock(state->first);
    *flag = true;
    state->second.notify_all();
  });
  std::unique_lock lock(state->first);
  return state->second.wait_for(lock, timeout, [&] { return *flag; });
}

size_t TaskGroup::Size() const {
  MutexLock lock(mu_);
  return size_;
}

}  // namespace signaling::async
