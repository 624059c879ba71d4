#include "internal/event.h"

#include <boost/asio/steady_timer.hpp>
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
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

boost::asio::awaitable<void> OneShotEvent::Wait() {
  if (IsSet()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  CallbackId id = OnSet([weak, executor] {
    if (auto t = weak.lock()) {
      boost::asio::post(executor, [t] { t->cancel(); });
    }
  });
  boost::system::error_code ec;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  Remove(id);
}

}  // namespace signaling
