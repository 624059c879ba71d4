#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace signaling {

// OneShotEvent is set once and stays set. Tasks can wait for it
// asynchronously; callbacks registered before it is set run when it is set
// (on the setting thread), callbacks registered afterwards run at once.
// Safe for concurrent use.
class OneShotEvent : public std::enable_shared_from_this<OneShotEvent> {
 public:
  using CallbackId = uint64_t;

  // Set marks the event and runs the callbacks; true only for the first call.
  bool Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }

  // OnSet registers a callback; 0 means it already ran.
  CallbackId OnSet(std::function<void()> callback);
  void Remove(CallbackId id);

  // Wait completes when the event is set or the awaiting operation is
  // cancelled (through the coroutine's cancellation slot).
  boost::asio::awaitable<void> Wait();

 private:
  std::atomic<bool> set_{false};
  std::mutex mu_;
  CallbackId next_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
};

}  // namespace signaling
