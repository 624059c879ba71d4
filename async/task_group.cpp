#include "async/task_group.h"

#include <condition_variable>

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
  auto signal = std::make_shared<asio::cancellation_signal>();
  uint64_t id;
  {
    MutexLock lock(mu_);
    if (stopped_.load(std::memory_order_relaxed)) return false;
    id = next_++;
    tasks_.emplace(id, Task{executor, signal});
  }
  // The slot belongs to the signal, which the completion keeps alive.
  auto slot = signal->slot();
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(slot, [self = shared_from_this(), id, signal](std::exception_ptr e) {
                   self->finished(id, e);
                 }));
  return true;
}

void TaskGroup::finished(uint64_t id, std::exception_ptr error) {
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted || !Stopped()) {
        LOGF(*logger_, "Task of %s ended with an error: %s", name_.c_str(), e.what());
      }
    } catch (const std::exception& e) {
      LOGF(*logger_, "Task of %s ended with an error: %s", name_.c_str(), e.what());
    } catch (...) {
      LOGF(*logger_, "Task of %s ended with an unknown exception", name_.c_str());
    }
  }
  {
    MutexLock lock(mu_);
    tasks_.erase(id);
  }
  maybeDone();
}

void TaskGroup::maybeDone() {
  bool done;
  {
    MutexLock lock(mu_);
    done = stopped_.load(std::memory_order_relaxed) && tasks_.empty();
  }
  if (done) done_->Set();
}

void TaskGroup::Stop() {
  std::map<uint64_t, Task> running;
  {
    MutexLock lock(mu_);
    if (stopped_.exchange(true)) return;
    running = tasks_;
  }
  // A cancellation signal is emitted on the executor of the task it
  // belongs to, never from another thread.
  for (auto& [id, task] : running) {
    asio::post(task.executor, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
  maybeDone();
}

asio::awaitable<void> TaskGroup::Wait() {
  auto done = done_;
  co_await done->Wait();
}

bool TaskGroup::WaitBlocking(std::chrono::milliseconds timeout) {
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
  return tasks_.size();
}

}  // namespace signaling::async
