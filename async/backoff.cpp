/*
 * Yields growing waits, using the given sleeper or else Sleep.
 */
#include "async/backoff.h"

#include <algorithm>

#include "async/wait.h"

namespace signaling::async {

Backoff::Backoff(Duration initial, Duration maxWait, Sleeper sleeper)
    : initial_(initial > Duration::zero() ? initial : std::chrono::milliseconds(1)),
      max_(std::max(maxWait, initial_)),
      next_(initial_),
      sleeper_(std::move(sleeper)) {}

boost::asio::awaitable<void> Backoff::Wait(Context ctx) {
  Duration wait = next_;
  // Comparing with half the maximum first keeps the doubling from overflowing: with a maximum of
  // 300 s, 128 s becomes 256 s, then 300 s.
  next_ = next_ > max_ / 2 ? max_ : std::min(next_ * 2, max_);
  if (sleeper_) {
    co_await sleeper_(ctx, wait);
  } else {
    (void)co_await Sleep(ctx, wait);
  }
}

}  // namespace signaling::async
