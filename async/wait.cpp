#include "async/wait.h"

#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/mutex.h"

namespace signaling::async {

namespace asio = boost::asio;

namespace {

// The timer of one WaitAny. Wake-ups come from whatever thread sets an
// event (another loop, a library thread), while the waiter starts its wait
// on a thread of its own executor, which may be one of several threads of
// an io_context: an Asio timer is not safe for concurrent use, so every
// touch of it happens under the lock. Once the wait has ended the waiter
// drops the timer, so a late wake-up finds nothing to touch.
class WaitTimer {
 public:
  WaitTimer(const asio::any_io_executor& executor, Clock::time_point deadline) : timer_(std::in_place, executor, deadline) {}

  // Wake moves the expiry into the past: that ends a wait already started
  // and makes one not yet started return at once.
  void Wake() {
    MutexLock lock(mu_);
    if (timer_) timer_->expires_at(Clock::time_point::min());
  }

  template <typename Handler>
  void StartWait(Handler&& handler) {
    MutexLock lock(mu_);
    timer_->async_wait(std::forward<Handler>(handler));
  }

  // Finish destroys the timer on the waiter's thread, after its wait ended.
  void Finish() {
    MutexLock lock(mu_);
    timer_.reset();
  }

 private:
  Mutex mu_;
  std::optional<asio::steady_timer> timer_ GUARDED_BY(mu_);
};

}  // namespace

boost::asio::awaitable<void> WaitAny(std::vector<std::shared_ptr<OneShotEvent>> events,
                                     std::optional<Clock::time_point> deadline) {
  for (const auto& e : events) {
    if (e->IsSet()) co_return;
  }
  auto timer = std::make_shared<WaitTimer>(co_await asio::this_coro::executor,
                                           deadline.value_or(Clock::time_point::max()));
  std::weak_ptr<WaitTimer> weak = timer;
  auto wake = [weak] {
    if (auto t = weak.lock()) t->Wake();
  };
  std::vector<OneShotEvent::CallbackId> ids;
  ids.reserve(events.size());
  for (const auto& e : events) ids.push_back(e->OnSet(wake));
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [timer](auto handler) { timer->StartWait(std::move(handler)); }, token);
  for (size_t i = 0; i < events.size(); ++i) events[i]->Remove(ids[i]);
  timer->Finish();
}

boost::asio::awaitable<Status> Sleep(Context ctx, Clock::duration duration) {
  if (ctx.Done()) co_return *ctx.Err();
  auto deadline = Clock::now() + duration;
  // (built outside the co_await: GCC 12 miscompiles braced lists there)
  std::vector<std::shared_ptr<OneShotEvent>> events{ctx.DoneEvent().shared_from_this()};
  co_await WaitAny(std::move(events), deadline);
  if (ctx.Done()) co_return *ctx.Err();
  if (Clock::now() < deadline) co_return Error("context canceled", kErrCanceled);  // the wait was cancelled
  co_return Ok();
}

}  // namespace signaling::async
