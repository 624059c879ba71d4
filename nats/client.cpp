/*
 * Passes bus messages to a listener through a bounded channel, with one way to push that fails at
 * once, one that suspends a coroutine and one that blocks a thread. Taking a message or closing
 * the queue wakes the blocked threads. Producers report each outcome through NoteDropped or
 * NoteQueued, which share the queue's stall flag and drop count, so a stall logs one line when it
 * starts and one when it ends. Two text helpers prepare URLs and durations for logs.
 */
#include "nats/client.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace signaling::nats {

namespace asio = boost::asio;

Error ErrConnectionClosed() { return Error("nats: connection closed", kErrConnectionClosed); }
Error ErrInvalidSubject() { return Error("nats: invalid subject", kErrInvalidSubject); }

MessageQueue::MessageQueue(const asio::any_io_executor& executor, size_t capacity) : channel_(executor, capacity) {}

bool MessageQueue::TryPush(MessagePtr message) {
  return channel_.try_send(boost::system::error_code{}, std::move(message));
}

// Returns false on timeout or a closed queue. The first attempt copies the pointer, so the message
// is still there for the waiting send.
asio::awaitable<bool> MessageQueue::Push(MessagePtr message, std::chrono::steady_clock::duration limit) {
  if (channel_.try_send(boost::system::error_code{}, message)) co_return true;
  if (!channel_.is_open()) co_return false;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever operation finishes first cancels the other, so a send that timed out leaves nothing
  // waiting in the channel.
  auto result = co_await (channel_.async_send(boost::system::error_code{}, std::move(message),
                                              asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() != 0) co_return false;  // the timer fired first
  auto [ec] = std::get<0>(result);
  co_return !ec;
}

bool MessageQueue::PushBlocking(MessagePtr message, std::chrono::steady_clock::duration limit,
                                const std::function<bool()>& cancelled) {
  if (channel_.try_send(boost::system::error_code{}, message)) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Raised before the retry under the lock, because wakeBlockedProducers skips the lock and the
  // notify while this count is zero.
  blockedProducers_.fetch_add(1);
  bool queued = false;
  {
    std::unique_lock lock(blockedMu_);
    while (true) {
      // Tried under the lock: a receive in between wakes this wait, as its
      // wake-up takes the lock too.
      if (channel_.try_send(boost::system::error_code{}, message)) {
        queued = true;
        break;
      }
      if (!channel_.is_open() || cancelled()) break;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Setting the cancel condition need not notify this variable, so waits are capped at 100 ms
      // to check it again.
      blockedCv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                 std::chrono::milliseconds(100)));
    }
  }
  blockedProducers_.fetch_sub(1);
  return queued;
}

void MessageQueue::wakeBlockedProducers() {
  if (blockedProducers_.load() == 0) return;
  std::lock_guard lock(blockedMu_);
  blockedCv_.notify_all();
}

asio::awaitable<MessagePtr> MessageQueue::Receive() {
  auto [ec, message] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  // A null message tells the listener that the receive failed, as it does once the queue is
  // closed.
  if (ec) co_return nullptr;
  wakeBlockedProducers();
  co_return message;
}

MessagePtr MessageQueue::TryReceive() {
  MessagePtr out;
  channel_.try_receive([&out](boost::system::error_code ec, MessagePtr message) {
    if (!ec) out = std::move(message);
  });
  if (out) wakeBlockedProducers();
  return out;
}

void MessageQueue::Close() {
  channel_.close();
  wakeBlockedProducers();
}

// True only for the drop that starts a stall, which is the one NoteDropped logs.
bool MessageQueue::CountDrop() {
  dropped_.fetch_add(1);
  return !stalled_.exchange(true);
}

uint64_t MessageQueue::EndStall() {
  // Runs after every successful push, so the usual case costs one load. The exchange below lets a
  // single caller collect the count.
  if (!stalled_.load(std::memory_order_acquire)) return 0;
  if (!stalled_.exchange(false)) return 0;
  return dropped_.exchange(0);
}

namespace {

std::shared_ptr<metrics::CounterMetric> DroppedCounter() {
  // Created and registered once, on the first drop.
  static const auto counter = [] {
    auto c = metrics::NewCounter({"signaling", "nats", "slow_consumer_dropped_total",
                                  "The total number of bus messages dropped for listeners whose queue stayed full"});
    metrics::RegisterAll({c});
    return c;
  }();
  return counter;
}

}  // namespace

void NoteDropped(log::Logger& logger, MessageQueue& queue, const std::string& subject) {
  DroppedCounter()->Inc();
  if (queue.CountDrop()) LOGF(logger, "Slow consumer %s, dropping message", subject.c_str());
}

void NoteQueued(log::Logger& logger, MessageQueue& queue, const std::string& subject) {
  if (uint64_t dropped = queue.EndStall()) {
    LOGF(logger, "Slow consumer %s reads again, %llu messages were dropped", subject.c_str(),
         static_cast<unsigned long long>(dropped));
  }
}

std::string MaskUrlUserInfo(std::string_view url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (auto frac = ms % 1000) {
    // Padding keeps the place value: 1050 ms leaves 50, which becomes "050", then "05", giving
    // "1.05s".
    std::string f = log::Sprintf("%03lld", static_cast<long long>(frac));
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

}  // namespace signaling::nats
