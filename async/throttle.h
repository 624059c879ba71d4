#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_group.h"
#include "internal/context.h"
#include "internal/error.h"
#include "metrics/metrics.h"

namespace signaling::async {

// Kind of the error "bruteforce detected".
inline constexpr std::string_view kErrBruteforceDetected = "throttle.bruteforce";

// ThrottleFunc records one failed attempt and delays the caller by the
// penalty (or until the caller's context ends).
using ThrottleFunc = std::function<boost::asio::awaitable<void>(Context)>;

// CheckResult: the penalty to apply if the attempt fails, and the error
// "bruteforce detected" (kErrBruteforceDetected) when the client is blocked
// for the action. The penalty is set in both cases.
struct CheckResult {
  ThrottleFunc throttle;
  Status status;
};

// Throttler slows down and finally refuses clients that keep failing an
// authentication step, counting failures per client address and action.
class Throttler {
 public:
  virtual ~Throttler() = default;
  // CheckBruteforce is called before an authentication step.
  virtual CheckResult CheckBruteforce(const Context& ctx, std::string_view client, std::string_view action) = 0;
  // Close stops the housekeeping task; calling it again does nothing.
  virtual void Close() = 0;
};

using ThrottleClock = std::chrono::system_clock;
using NowFunc = std::function<ThrottleClock::time_point()>;
using DelayFunc = std::function<boost::asio::awaitable<void>(Context, std::chrono::nanoseconds)>;

// Limits of the memory throttler.
inline constexpr int kMaxBruteforceAttempts = 10;
inline constexpr std::chrono::seconds kBruteforceWindow{30 * 60};
inline constexpr std::chrono::seconds kThrottleEntryLifetime{12 * 60 * 60};
inline constexpr std::chrono::seconds kThrottleCleanupInterval{60};
inline constexpr std::chrono::milliseconds kThrottleInitialDelay{100};
inline constexpr std::chrono::seconds kThrottleMaxDelay{25};

// ThrottleDelay is the penalty of the n-th failure (n >= 1): 100 ms doubled
// for every earlier failure, at most 25 s.
std::chrono::milliseconds ThrottleDelay(size_t n);

// ThrottleClientKey returns the key under which failures of a client
// address are counted: an IPv6 address (not IPv4-mapped) masked to its /64
// network; anything else as given.
std::string ThrottleClientKey(std::string_view client);

// The memory throttler; CleanupExpired is what the housekeeping task runs
// every minute (exposed for tests with an injected clock).
class MemoryThrottler : public Throttler {
 public:
  ~MemoryThrottler() override;
  CheckResult CheckBruteforce(const Context& ctx, std::string_view client, std::string_view action) override;
  void Close() override;

  // CleanupExpired drops failures older than 12 hours.
  void CleanupExpired();
  // Number of failures stored for the client and action (for tests).
  size_t FailureCount(std::string_view client, std::string_view action) const;
  // The group that runs the housekeeping task.
  TaskGroup& Tasks();

 private:
  friend std::shared_ptr<MemoryThrottler> NewCustomMemoryThrottler(const boost::asio::any_io_executor&,
                                                                   const Context&, NowFunc, DelayFunc);
  struct State;
  explicit MemoryThrottler(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// NewMemoryThrottler uses the system clock and a delay that waits for the
// duration or until the context ends. The housekeeping task runs on the
// executor until Close or the end of ctx, the owner's context.
std::shared_ptr<MemoryThrottler> NewMemoryThrottler(const boost::asio::any_io_executor& executor, const Context& ctx);
// NewCustomMemoryThrottler takes the clock and the delay.
std::shared_ptr<MemoryThrottler> NewCustomMemoryThrottler(const boost::asio::any_io_executor& executor,
                                                          const Context& ctx, NowFunc getNow, DelayFunc doDelay);

// The metric families of the throttle ("signaling_throttle_delayed_total",
// "signaling_throttle_bruteforce_total").
metrics::CounterVec& ThrottleDelayedTotal();
metrics::CounterVec& ThrottleBruteforceTotal();
// ThrottleCollectors returns both families for registration.
std::vector<std::shared_ptr<metrics::Collector>> ThrottleCollectors();

}  // namespace signaling::async
