#include "async/wait.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace signaling::async {

namespace asio = boost::asio;

boost::asio::awaitable<void> WaitAny(std::vector<std::shared_ptr<OneShotEvent>> events,
                                     std::optional<Clock::time_point> deadline) {
  for (const auto& e : events) {
    if (e->IsSet()) co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline.value_or(Clock::time_point::max()));
  std::weak_ptr<asio::steady_timer> weak = timer;
  // Waking moves the expiry into the past on the waiter's executor: that
  // ends a wait already started and makes one not yet started return at once.
  auto wake = [weak, executor] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->expires_at(Clock::time_point::min());
    });
  };
  std::vector<OneShotEvent::CallbackId> ids;
  ids.reserve(events.size());
  for (const auto& e : events) ids.push_back(e->OnSet(wake));
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  for (size_t i = 0; i < events.size(); ++i) events[i]->Remove(ids[i]);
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
