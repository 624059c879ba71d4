/*
 * Moves messages from producers on various threads to one listener on its executor through a
 * bounded queue, and holds the drop accounting and URL masking that go with it. A push or take
 * changes the state under mu_ and brings out what is left to do, a Handoff or a producer to wake;
 * that part runs after the unlock and is posted to an executor. A message thus goes straight to a
 * waiting receiver, into the queue for a later take, or to a drain that calls the handler. The
 * stall flag and drop count are atomics apart from that lock.
 */
#include "nats/transport.h"

#include <algorithm>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace signaling::nats {

namespace asio = boost::asio;

Error ErrConnectionClosed() { return Error("nats: connection closed", kErrConnectionClosed); }
Error ErrInvalidSubject() { return Error("nats: invalid subject", kErrInvalidSubject); }

// Members initialize in declaration order, and the order matters: slot and work are read from the
// handler before the last member moves it away.
struct MessageQueue::Receiver {
  // (Constructed, never assigned: Boost's move assignment of the handler
  // wraps the handler in itself.)
  template <typename Handler>
  explicit Receiver(Handler&& h, const asio::any_io_executor& fallback)
      : slot(asio::get_associated_cancellation_slot(h)),
        work(asio::prefer(asio::get_associated_executor(h, fallback), asio::execution::outstanding_work.tracked)),
        handler(std::forward<Handler>(h)) {}
  asio::cancellation_slot slot;
  // Keeps the receiver's loop running while it waits, as an operation of
  // the loop's own would.
  asio::any_io_executor work;
  asio::any_completion_handler<void(MessagePtr)> handler;
  // Stored receivers get ids from 1 up, so 0 marks one that was never stored.
  uint64_t id = 0;
};

// The producer task in Push: it waits on the timer, which a receiver that
// has moved the message in (or Close) cancels on the task's executor.
struct MessageQueue::WaitingPush {
  WaitingPush(const asio::any_io_executor& executor, MessagePtr m) : timer(executor), message(std::move(m)) {}
  asio::steady_timer timer;
  MessagePtr message;
  bool queued = false;  // guarded by the queue's mutex
};

// A capacity of 0 becomes 1; with 0 every push would find the queue full, even while a receiver
// waits.
MessageQueue::MessageQueue(const asio::any_io_executor& executor, size_t capacity)
    : executor_(executor), capacity_(std::max<size_t>(capacity, 1)) {}

// Defined here because the unique_ptr member needs the complete Receiver type to destroy it.
MessageQueue::~MessageQueue() = default;

// The caller has checked under the same lock that the queue is open and has room. The result says
// what to do after the unlock; it is empty when the message was just queued.
MessageQueue::Handoff MessageQueue::pushLocked(MessagePtr message) {
  Handoff handoff;
  if (receiver_) {
    // A waiting receiver means an empty queue: the message goes to it.
    handoff.receiver = std::move(receiver_);
    handoff.message = std::move(message);
    return handoff;
  }
  messages_.push_back(std::move(message));
  if (listening_ && !draining_) {
    // Set under the lock, so three pushes before the drain runs post one drain, not three.
    draining_ = true;
    handoff.drain = true;
  }
  return handoff;
}

// Call it without mu_. An empty Handoff does nothing, so callers need not check whether their push
// succeeded.
void MessageQueue::finish(Handoff handoff) {
  if (handoff.receiver) complete(std::move(handoff.receiver), std::move(handoff.message));
  if (handoff.drain) postDrain();
}

// The queue must not be empty. With capacity 2, A and B queued and C waiting in Push, it returns A
// and leaves B and C: the queue never shows the free place, so no other push can get ahead of C.
MessagePtr MessageQueue::takeLocked(std::shared_ptr<WaitingPush>& push) {
  MessagePtr message = std::move(messages_.front());
  messages_.pop_front();
  if (waitingPush_) {
    push = std::move(waitingPush_);
    messages_.push_back(std::move(push->message));
    // Push reads this flag after its wait, so it returns true even if its time ran out just as the
    // message moved in.
    push->queued = true;
  } else if (blockedProducers_ > 0) {
    // All are woken, but each checks the size again under the lock: one gets the place, the others
    // go on waiting.
    blockedCv_->notify_all();
  }
  return message;
}

void MessageQueue::wake(const std::shared_ptr<WaitingPush>& push) {
  if (!push) return;
  // Timers are not thread-safe: the cancel runs where the producer waits.
  asio::post(push->timer.get_executor(), [push] { push->timer.cancel(); });
}

// Posting keeps the receiver's continuation out of the caller's stack, which may be a producer's
// thread or the start of Receive itself.
void MessageQueue::complete(std::unique_ptr<Receiver> receiver, MessagePtr message) {
  asio::post(executor_, [receiver = std::move(receiver), message = std::move(message)]() mutable {
    // The slot belongs to the receiving task, which may wait on something
    // else next: the handler of this wait must not stay in it.
    if (receiver->slot.is_connected()) receiver->slot.clear();
    auto handler = std::move(receiver->handler);
    std::move(handler)(std::move(message));
  });
}

bool MessageQueue::TryPush(MessagePtr message) {
  Handoff handoff;
  {
    MutexLock lock(mu_);
    // A relaxed load is enough here, since closed_ is written with mu_ held.
    if (closed_.load(std::memory_order_relaxed) || messages_.size() >= capacity_) return false;
    handoff = pushLocked(std::move(message));
  }
  finish(std::move(handoff));
  return true;
}

asio::awaitable<bool> MessageQueue::Push(MessagePtr message, std::chrono::steady_clock::duration limit) {
  // Passes a copy of the pointer, because the message is still needed if this attempt fails.
  if (TryPush(message)) co_return true;
  if (!IsOpen()) co_return false;
  auto push = std::make_shared<WaitingPush>(co_await asio::this_coro::executor, std::move(message));
  push->timer.expires_after(limit);
  boost::system::error_code ec;
  // A cancelled timer ends its wait with an error; redirecting it into ec keeps that normal
  // wake-up from throwing.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, push](auto handler) {
        // The wait starts before the queue knows of it, so that a receiver's
        // cancel can only come after it.
        push->timer.async_wait(std::move(handler));
        Handoff handoff;
        bool done = true;
        {
          MutexLock lock(mu_);
          if (closed_.load(std::memory_order_relaxed) || waitingPush_) {
            // closed, or another producer waits already: give up
          } else if (messages_.size() < capacity_) {
            handoff = pushLocked(std::move(push->message));
            push->queued = true;
          } else {
            waitingPush_ = push;
            done = false;
          }
        }
        if (done) push->timer.cancel();
        finish(std::move(handoff));
      },
      token);
  // Woken by a receiver or Close, or the time is up, or the task was
  // cancelled: whether the message is in tells.
  bool queued;
  {
    MutexLock lock(mu_);
    if (waitingPush_ == push) waitingPush_.reset();
    queued = push->queued;
  }
  co_return queued;
}

bool MessageQueue::PushBlocking(MessagePtr message, std::chrono::steady_clock::duration limit,
                                const std::function<bool()>& cancelled) {
  if (TryPush(message)) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  Handoff handoff;
  bool queued = false;
  {
    MutexLock lock(mu_);
    // Made before the count goes up: takeLocked and Close use the condition variable without a
    // check whenever blockedProducers_ is above 0.
    if (!blockedCv_) blockedCv_ = std::make_unique<std::condition_variable_any>();
    ++blockedProducers_;
    while (!closed_.load(std::memory_order_relaxed)) {
      if (messages_.size() < capacity_) {
        handoff = pushLocked(std::move(message));
        queued = true;
        break;
      }
      // Runs with mu_ held, so the callback must be quick and must not call methods of this queue
      // that lock. Room is checked first, so a free place wins over cancellation and deadline.
      if (cancelled()) break;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Waits in slices so that cancelled is asked again: with 250 ms left and no wake-up, the
      // slices are about 100, 100 and 50 ms.
      blockedCv_->wait_for(mu_, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                std::chrono::milliseconds(100)));
    }
    --blockedProducers_;
  }
  finish(std::move(handoff));
  return queued;
}

asio::awaitable<MessagePtr> MessageQueue::Receive() {
  if (auto message = TryReceive()) co_return message;
  if (!IsOpen()) co_return nullptr;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(MessagePtr)>(
      [this](auto handler) {
        auto receiver = std::make_unique<Receiver>(std::move(handler), executor_);
        MessagePtr message;
        std::shared_ptr<WaitingPush> push;
        {
          MutexLock lock(mu_);
          // Checked again under the lock, since another thread may have pushed or closed after the
          // checks above.
          if (!messages_.empty()) {
            message = takeLocked(push);  // arrived meanwhile
          } else if (!closed_.load(std::memory_order_relaxed) && !receiver_) {
            receiver->id = ++nextReceiveId_;
            if (receiver->slot.is_connected()) {
              receiver->slot.assign([this, id = receiver->id](asio::cancellation_type) { cancelReceive(id); });
            }
            receiver_ = std::move(receiver);
          }
        }
        wake(push);
        // Completed at once: with a message, or empty when closed.
        if (receiver) complete(std::move(receiver), std::move(message));
      },
      asio::use_awaitable);
}

// Whoever moves receiver_ out under the lock completes it, so a wait completes once. If wait 3 was
// served and wait 4 is stored, a late cancel for 3 finds another id and does nothing.
void MessageQueue::cancelReceive(uint64_t id) {
  std::unique_ptr<Receiver> receiver;
  {
    MutexLock lock(mu_);
    if (receiver_ && receiver_->id == id) receiver = std::move(receiver_);
  }
  if (receiver) complete(std::move(receiver), nullptr);
}

MessagePtr MessageQueue::TryReceive() {
  MessagePtr message;
  std::shared_ptr<WaitingPush> push;
  {
    MutexLock lock(mu_);
    if (messages_.empty()) return nullptr;
    message = takeLocked(push);
  }
  wake(push);
  return message;
}

void MessageQueue::Listen(std::function<void(MessagePtr)> handler) {
  bool post = false;
  {
    MutexLock lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    handler_ = std::move(handler);
    listening_ = true;
    // Messages queued before Listen have posted no drain, so this one delivers them.
    if (!messages_.empty() && !draining_) {
      draining_ = true;
      post = true;
    }
  }
  if (post) postDrain();
}

void MessageQueue::postDrain() {
  // The captured shared_ptr keeps the queue alive until the drain has run.
  asio::post(executor_, [self = shared_from_this()] { self->drain(); });
}

void MessageQueue::drain() {
  for (size_t n = 0;; ++n) {
    MessagePtr message;
    std::shared_ptr<WaitingPush> push;
    // Declared outside the locked block, so the handler and what it captured are destroyed after
    // the unlock.
    std::function<void(MessagePtr)> released;
    {
      MutexLock lock(mu_);
      const bool closed = closed_.load(std::memory_order_relaxed);
      if (closed || messages_.empty()) {
        // Cleared under the lock that saw the queue empty, so the next push posts a new drain and
        // no message is left behind.
        draining_ = false;
        if (closed) released = std::move(handler_);
        return;
      }
      // The rest in a later turn: other work of the loop goes first.
      if (n == kListenBatch) break;
      message = takeLocked(push);
    }
    wake(push);
    // Called without mu_, so the handler may push to or close this queue.
    handler_(std::move(message));
  }
  postDrain();
}

void MessageQueue::Close() {
  std::unique_ptr<Receiver> receiver;
  std::shared_ptr<WaitingPush> push;
  std::function<void(MessagePtr)> handler;
  container::RingDeque<MessagePtr> dropped;
  {
    MutexLock lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
    // Swapped out so that the messages are destroyed after the unlock.
    dropped.swap(messages_);
    receiver = std::move(receiver_);
    // Its queued flag stays false, which makes the woken Push return false.
    push = std::move(waitingPush_);
    // A running drain may be calling the handler right now (it may be the
    // one closing): then the drain lets it go.
    if (!draining_) handler = std::move(handler_);
    if (blockedProducers_ > 0) blockedCv_->notify_all();
  }
  if (receiver) complete(std::move(receiver), nullptr);
  wake(push);
}

bool MessageQueue::CountDrop() {
  dropped_.fetch_add(1);
  // exchange returns the old flag, so of several threads dropping at once only one gets true.
  return !stalled_.exchange(true);
}

uint64_t MessageQueue::EndStall() {
  // The plain load keeps the usual case, no stall, cheap; the exchange then lets one caller report
  // the count. After three drops it returns 3 and leaves 0.
  if (!stalled_.load(std::memory_order_acquire)) return 0;
  if (!stalled_.exchange(false)) return 0;
  return dropped_.exchange(0);
}

namespace {

std::shared_ptr<metrics::CounterMetric> DroppedCounter() {
  // Created and registered once, on the first call from whichever thread, by the static's
  // initialization.
  static const auto counter = [] {
    auto c = metrics::NewCounter({"signaling", "nats", "slow_consumer_dropped_total",
                                  "The total number of bus messages dropped for listeners whose queue stayed full"});
    metrics::RegisterAll({c});
    return c;
  }();
  return counter;
}

}  // namespace

std::shared_ptr<metrics::Collector> SlowConsumerCollector() { return DroppedCounter(); }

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
  // The authority ends at the first of these, so an '@' in a path or query is not taken for user
  // information.
  auto end = url.find_first_of("/?#", start);
  auto authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}


}  // namespace signaling::nats
