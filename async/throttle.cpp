/*
 * Counts failed attempts per client key and action in memory and turns the count into a growing
 * delay and finally a refusal. A check hands back a penalty coroutine. Nothing is counted until
 * the caller runs it, so a caller that skips it after a failed attempt leaves no trace. Checks,
 * penalties and the housekeeping task work on one State, whose maps are touched only under its
 * mutex. That lock is released before a penalty starts to wait.
 */
#include "async/throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <shared_mutex>

#include "async/wait.h"
#include "internal/closer.h"
#include "log/log.h"
#include "internal/strings.h"

namespace signaling::async {

namespace asio = boost::asio;

namespace {

std::shared_ptr<metrics::CounterVec> delayedTotal() {
  // The function-local static is built once, on first use and thread-safely, so the accessors and
  // the collector list share one family.
  static auto family = metrics::NewCounterVec(
      {"signaling", "throttle", "delayed_total", "The total number of delayed requests"}, {"action", "delay"});
  return family;
}

std::shared_ptr<metrics::CounterVec> bruteforceTotal() {
  static auto family = metrics::NewCounterVec(
      {"signaling", "throttle", "bruteforce_total", "The total number of rejected bruteforce requests"}, {"action"});
  return family;
}


}  // namespace

metrics::CounterVec& ThrottleDelayedTotal() { return *delayedTotal(); }
metrics::CounterVec& ThrottleBruteforceTotal() { return *bruteforceTotal(); }
std::vector<std::shared_ptr<metrics::Collector>> ThrottleCollectors() { return {delayedTotal(), bruteforceTotal()}; }

std::chrono::milliseconds ThrottleDelay(size_t n) {
  // Zero counts as the first failure; otherwise n - 1 would wrap around and the shift below would
  // be undefined.
  if (n == 0) n = 1;
  // 100 ms * 2^8 already exceeds the maximum.
  if (n > 9) return kThrottleMaxDelay;
  // n = 8 gives 100 ms * 128 = 12.8 s; n = 9 gives 25.6 s, which the minimum cuts to 25 s.
  return std::min<std::chrono::milliseconds>(kThrottleInitialDelay * (1 << (n - 1)), kThrottleMaxDelay);
}

std::string ThrottleClientKey(std::string_view client) {
  std::string text(client);
  in6_addr addr{};
  // Plain IPv4 addresses and text that is no address fail to parse as IPv6 and are used as they
  // are.
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return text;
  // Mapped addresses all lie in the same /64, so masking them would give every IPv4 client written
  // this way one shared count.
  if (IN6_IS_ADDR_V4MAPPED(&addr)) return text;
  // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::. Printing it again also
  // gives different spellings of a network the same key.
  std::memset(addr.s6_addr + 8, 0, 8);
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &addr, buf, sizeof(buf)) == nullptr) return text;
  return buf;
}

// Kept apart from the throttler because penalties share ownership of it. The mutex guards the
// clients map only.
struct MemoryThrottler::State {
  NowFunc getNow;
  DelayFunc doDelay;
  mutable std::shared_mutex mu;
  // client key -> action -> times of the failures, oldest first.
  std::map<std::string, std::map<std::string, std::deque<ThrottleClock::time_point>, std::less<>>, std::less<>> clients;
  Closer closer;
  // Derived from the owner's context.
  Context housekeeping = Context::Background();
  std::shared_ptr<TaskGroup> tasks;

  // Drops the entries older than the lifetime from the front of the list.
  static void dropExpired(std::deque<ThrottleClock::time_point>& list, ThrottleClock::time_point now) {
    // An entry exactly 12 hours old is not before the cutoff and stays.
    auto cutoff = now - kThrottleEntryLifetime;
    while (!list.empty() && list.front() < cutoff) list.pop_front();
  }

  // Walks everything under the exclusive lock. erase returns the next iterator, so emptied
  // actions, and then clients left without actions, can go during the walk.
  void cleanup(ThrottleClock::time_point now) {
    std::unique_lock lock(mu);
    for (auto client = clients.begin(); client != clients.end();) {
      auto& actions = client->second;
      for (auto action = actions.begin(); action != actions.end();) {
        dropExpired(action->second, now);
        action = action->second.empty() ? actions.erase(action) : std::next(action);
      }
      client = actions.empty() ? clients.erase(client) : std::next(client);
    }
  }
};

MemoryThrottler::MemoryThrottler(std::shared_ptr<State> state) : state_(std::move(state)) {}

MemoryThrottler::~MemoryThrottler() { Close(); }

void MemoryThrottler::Close() {
  // The closed flag is set before the cancel, so a housekeeping round that wakes up afterwards
  // sees it and ends without cleaning.
  state_->closer.Close();
  state_->housekeeping.Cancel();
  state_->tasks->Stop();
}

TaskGroup& MemoryThrottler::Tasks() { return *state_->tasks; }

void MemoryThrottler::CleanupExpired() { state_->cleanup(state_->getNow()); }

// Looks up the same masked key as the check. It doesn't prune, so expired entries not yet dropped
// are counted.
size_t MemoryThrottler::FailureCount(std::string_view client, std::string_view action) const {
  std::shared_lock lock(state_->mu);
  auto c = state_->clients.find(ThrottleClientKey(client));
  if (c == state_->clients.end()) return 0;
  auto a = c->second.find(action);
  return a == c->second.end() ? 0 : a->second.size();
}

// Decides from stored failures only; the check itself adds none. The clock is read once, so the
// block test, the pruning and the recorded failure time agree.
CheckResult MemoryThrottler::CheckBruteforce(const Context& ctx, std::string_view client, std::string_view action) {
  const auto now = state_->getNow();
  std::string key = ThrottleClientKey(client);

  // The penalty keeps the state alive: it may run after the throttler is
  // gone (a slow client outliving a shutdown).
  ThrottleFunc penalty = [state = state_, key, client = std::string(client), action = std::string(action),
                          now](Context c) -> asio::awaitable<void> {
    // The count is taken under the lock together with the insert, so parallel penalties get
    // different values. The block ends the lock before the co_await below.
    size_t n;
    {
      std::unique_lock lock(state->mu);
      auto& list = state->clients[key][action];
      list.push_back(now);
      n = list.size();
    }
    auto delay = ThrottleDelay(n);
    LOGF(c.Logger(), "Failed attempt on \"%s\" from %s, throttling by %s", action.c_str(), client.c_str(),
         FormatDuration(delay).c_str());
    ThrottleDelayedTotal().WithLabelValues(action, std::to_string(delay.count()))->Inc();
    co_await state->doDelay(c, delay);
  };

  bool blocked = false;
  {
    std::shared_lock lock(state_->mu);
    auto c = state_->clients.find(key);
    if (c != state_->clients.end()) {
      auto a = c->second.find(action);
      if (a != c->second.end() && a->second.size() >= kMaxBruteforceAttempts) {
        // The list is oldest first, so this is the tenth most recent failure: index 0 of 10
        // entries, index 1 of 11.
        auto tenth = a->second[a->second.size() - kMaxBruteforceAttempts];
        blocked = now - tenth <= kBruteforceWindow;
      }
    }
  }
  if (blocked) {
    std::string a(action), cl(client);
    LOGF(ctx.Logger(), "Detected bruteforce attempt on \"%s\" from %s", a.c_str(), cl.c_str());
    ThrottleBruteforceTotal().WithLabelValues(action)->Inc();
    // Running the penalty of a refused check adds another failure, which can prolong the block.
    return {std::move(penalty), Error("bruteforce detected", kErrBruteforceDetected)};
  }

  {
    // A shared lock can't be upgraded, so the exclusive one is taken afresh and the lookup
    // repeated, as the maps may have changed in between.
    std::unique_lock lock(state_->mu);
    auto c = state_->clients.find(key);
    if (c != state_->clients.end()) {
      auto a = c->second.find(action);
      if (a != c->second.end()) {
        State::dropExpired(a->second, now);
        if (a->second.empty()) c->second.erase(a);
      }
      if (c->second.empty()) state_->clients.erase(c);
    }
  }
  return {std::move(penalty), Ok()};
}

std::shared_ptr<MemoryThrottler> NewCustomMemoryThrottler(const asio::any_io_executor& executor, const Context& ctx,
                                                          NowFunc getNow, DelayFunc doDelay) {
  auto state = std::make_shared<MemoryThrottler::State>();
  state->getNow = std::move(getNow);
  state->doDelay = std::move(doDelay);
  state->housekeeping = ctx.WithCancel();
  state->tasks = TaskGroup::Create(ctx.LoggerPtr(), "throttle");
  // The constructor is private, so make_shared can't be used; this function reaches it as a
  // friend.
  std::shared_ptr<MemoryThrottler> throttler(new MemoryThrottler(state));

  // The housekeeping task holds the state only weakly between rounds.
  std::weak_ptr<MemoryThrottler::State> weak = state;
  Context housekeeping = state->housekeeping;
  // Both values are passed as arguments, not captured: arguments are copied into the coroutine
  // frame, while captures would die with the temporary lambda.
  state->tasks->Spawn(executor, [](std::weak_ptr<MemoryThrottler::State> weak, Context ctx) -> asio::awaitable<void> {
    while (true) {
      auto st = co_await Sleep(ctx, kThrottleCleanupInterval);
      if (!st) co_return;
      auto s = weak.lock();
      if (!s || s->closer.IsClosed()) co_return;
      s->cleanup(s->getNow());
    }
  }(weak, housekeeping));
  return throttler;
}

std::shared_ptr<MemoryThrottler> NewMemoryThrottler(const asio::any_io_executor& executor, const Context& ctx) {
  return NewCustomMemoryThrottler(
      executor, ctx, [] { return ThrottleClock::now(); },
      [](Context ctx, std::chrono::nanoseconds d) -> asio::awaitable<void> { (void)co_await Sleep(ctx, d); });
}

}  // namespace signaling::async
