#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "internal/context.h"

namespace signaling::async {

// Backoff waits exponentially longer on each Wait, starting at initial and
// doubling up to maxWait. Owned by one task.
class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // Sleeper waits for the duration or until the context ends. Tests replace
  // it to observe the waits without sleeping.
  using Sleeper = std::function<boost::asio::awaitable<void>(Context, Duration)>;

  // An initial wait of zero or less is taken as one millisecond; a maximum
  // below the initial wait as the initial wait.
  Backoff(Duration initial, Duration maxWait, Sleeper sleeper = {});

  // Wait doubles the next wait (up to the maximum) and waits the previous
  // one, or until the context ends.
  boost::asio::awaitable<void> Wait(Context ctx);
  // Reset makes the next wait the initial one.
  void Reset() { next_ = initial_; }
  // NextWait is the wait that the next call to Wait uses ("retry in %s").
  Duration NextWait() const { return next_; }

 private:
  Duration initial_;
  Duration max_;
  Duration next_;
  Sleeper sleeper_;
};

}  // namespace signaling::async
