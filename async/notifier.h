#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "internal/context.h"
#include "internal/error.h"
#include "internal/event.h"

namespace signaling::async {

// Notifier hands out waiters for keys and wakes all waiters of a key at
// once. Safe for concurrent use.
class Notifier {
 public:
  class Waiter {
   public:
    // Wait returns when the key is notified (success) or the context ends
    // (its error), whichever comes first.
    boost::asio::awaitable<Status> Wait(Context ctx) const;

   private:
    friend class Notifier;
    explicit Waiter(std::shared_ptr<OneShotEvent> event) : event_(std::move(event)) {}
    std::shared_ptr<OneShotEvent> event_;
  };

  struct Registration {
    Waiter waiter;
    // Removes the waiter; forgets the key once its last waiter is gone.
    // Calling it more than once does nothing.
    std::function<void()> release;
  };

  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // NewWaiter registers a waiter for key. All waiters of one key share its
  // event. Use: auto [waiter, release] = notifier.NewWaiter(key);
  Registration NewWaiter(const std::string& key);
  // Notify wakes all waiters of key and forgets the key.
  void Notify(const std::string& key);
  // Reset wakes all waiters and forgets all keys.
  void Reset();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace signaling::async
