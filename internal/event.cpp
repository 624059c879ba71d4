/*
 * Implements a one-way flag whose change and callback list share one mutex, so a callback is
 * either queued before the flag flips or run by OnSet itself. Wait builds on OnSet: its callback
 * sends into a channel that the coroutine receives from.
 */
#include "internal/event.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <vector>

namespace signaling {

bool OneShotEvent::Set() {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (set_.exchange(true, std::memory_order_acq_rel)) return false;
    callbacks.swap(callbacks_);
  }
  // Run outside the lock, so a callback may call OnSet or Remove without deadlocking.
  for (auto& [id, cb] : callbacks) cb();
  return true;
}

OneShotEvent::CallbackId OneShotEvent::OnSet(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!set_.load(std::memory_order_acquire)) {
      CallbackId id = next_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void OneShotEvent::Remove(CallbackId id) {
  // Real ids start at 1.
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

boost::asio::awaitable<void> OneShotEvent::Wait() {
  if (IsSet()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  // A thread-safe channel carries the wake-up, so Set may run on any thread
  // at any moment, also before the receive below has started.
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Capacity 1 lets the channel hold the signal until the receive starts.
  auto channel = std::make_shared<Channel>(executor, 1);
  CallbackId id = OnSet([channel] { channel->try_send(boost::system::error_code()); });
  // With an error code a cancelled receive does not throw, so Remove below still runs.
  boost::system::error_code ec;
  co_await channel->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  Remove(id);
}

}  // namespace signaling
