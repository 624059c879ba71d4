/*
 * Lets coroutines wait on a string key and wakes all waiters of a key together through one shared
 * event. NewWaiter joins or creates the key's entry; Notify, Reset or the last release takes the
 * entry out under the mutex and sets its event afterwards. A waiter registered after that gets a
 * fresh event, so an earlier notification doesn't wake it.
 */
#include "async/notifier.h"

#include <vector>

#include "async/wait.h"

namespace signaling::async {

struct Notifier::State {
  struct Entry {
    std::shared_ptr<OneShotEvent> event;
    std::unordered_set<uint64_t> waiters;
  };
  std::mutex mu;
  uint64_t next_id = 1;
  std::unordered_map<std::string, Entry> keys;

  void release(const std::string& key, const std::shared_ptr<OneShotEvent>& event, uint64_t id) {
    std::shared_ptr<OneShotEvent> to_set;
    {
      std::lock_guard lock(mu);
      auto it = keys.find(key);
      // The key may have been notified and registered again since.
      if (it == keys.end() || it->second.event != event) return;
      it->second.waiters.erase(id);
      // With waiters 1 and 2 on a key, releasing 1 only drops its id; releasing 2 empties the set,
      // removes the key and sets the event.
      if (!it->second.waiters.empty()) return;
      to_set = std::move(it->second.event);
      keys.erase(it);
    }
    // The mutex is free by now, so code woken by Set can call the notifier again without blocking
    // on it.
    to_set->Set();
  }
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}

Notifier::~Notifier() = default;

Notifier::Registration Notifier::NewWaiter(const std::string& key) {
  std::shared_ptr<OneShotEvent> event;
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    auto& entry = state_->keys[key];
    if (!entry.event) entry.event = std::make_shared<OneShotEvent>();
    event = entry.event;
    id = state_->next_id++;
    entry.waiters.insert(id);
  }
  // The weak pointer makes a release after the notifier's end do nothing, instead of keeping its
  // state alive.
  std::weak_ptr<State> weak = state_;
  // Shared by all copies of the release function, so only the first call among them counts.
  auto released = std::make_shared<std::once_flag>();
  auto release = [weak, key, event, id, released] {
    std::call_once(*released, [&] {
      if (auto state = weak.lock()) state->release(key, event, id);
    });
  };
  return Registration{Waiter(event), std::move(release)};
}

void Notifier::Notify(const std::string& key) {
  std::shared_ptr<OneShotEvent> event;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->keys.find(key);
    if (it == state_->keys.end()) return;
    // Moved out first, because erasing destroys the entry.
    event = std::move(it->second.event);
    state_->keys.erase(it);
  }
  event->Set();
}

void Notifier::Reset() {
  std::unordered_map<std::string, State::Entry> keys;
  {
    std::lock_guard lock(state_->mu);
    // Leaves an empty map behind, so the notifier can take new waiters while the old ones are
    // being woken.
    keys.swap(state_->keys);
  }
  for (auto& [key, entry] : keys) entry.event->Set();
}

boost::asio::awaitable<Status> Notifier::Waiter::Wait(Context ctx) const {
  // The coroutine's own reference keeps the event alive while it is suspended, even if the Waiter
  // goes away.
  auto event = event_;
  if (!event->IsSet() && !ctx.Done()) {
    std::vector<std::shared_ptr<OneShotEvent>> events{event, ctx.DoneEvent().shared_from_this()};
    co_await WaitAny(std::move(events));
  }
  // The event is checked before the context, so a notification wins when both have ended.
  if (event->IsSet()) co_return Ok();
  if (auto err = ctx.Err()) co_return *err;
  co_return Error("context canceled", kErrCanceled);  // the wait itself was cancelled
}

}  // namespace signaling::async
