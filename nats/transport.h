#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "container/ring_deque.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/mutex.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace signaling::nats {

// The URL that selects the in-process loopback instead of a NATS server.
inline constexpr std::string_view kLoopbackUrl = "nats://loopback";
inline constexpr std::string_view kDefaultUrl = "nats://127.0.0.1:4222";

// How long a bus client waits for a full listener queue before it drops
// the message for that listener.
inline constexpr std::chrono::seconds kDefaultStallLimit{10};

// Error kinds of the bus clients; the texts are those of the NATS clients.
inline constexpr std::string_view kErrConnectionClosed = "nats.connection_closed";  // "nats: connection closed"
inline constexpr std::string_view kErrInvalidSubject = "nats.invalid_subject";  // "nats: invalid subject"
inline constexpr std::string_view kErrInterrupted = "nats.interrupted";  // "interrupted"

Error ErrConnectionClosed();
Error ErrInvalidSubject();

// Memo keeps one value derived from a message (its decoded form), made by
// the first listener that needs it and shared with the others: a message
// that fans out to many listeners is decoded once. Thread-safe.
class Memo {
 public:
  Memo() = default;
  Memo(const Memo& other) : value_(other.value_.load(std::memory_order_acquire)) {}
  Memo& operator=(const Memo& other) {
    value_.store(other.value_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }
  std::shared_ptr<const void> Get() const { return value_.load(std::memory_order_acquire); }
  // Set keeps value unless another one was kept first; returns the kept one.
  std::shared_ptr<const void> Set(std::shared_ptr<const void> value) const {
    std::shared_ptr<const void> kept;
    if (value_.compare_exchange_strong(kept, value, std::memory_order_acq_rel)) return value;
    return kept;
  }
  // GetOrMake returns the kept value, or keeps what make() returns (a
  // shared_ptr<const T>; empty: nothing is kept and empty is returned).
  // Callers on several threads may all make one: the first kept wins.
  template <typename T, typename Make>
  std::shared_ptr<const T> GetOrMake(Make&& make) const {
    if (auto kept = Get()) return std::static_pointer_cast<const T>(std::move(kept));
    std::shared_ptr<const T> made = std::forward<Make>(make)();
    if (!made) return nullptr;
    return std::static_pointer_cast<const T>(Set(std::move(made)));
  }

 private:
  mutable std::atomic<std::shared_ptr<const void>> value_;
};

// Message is one received bus message. Messages that fan out to several
// listeners are shared, never copied.
struct Message {
  std::string subject;
  std::string data;
  Memo decoded{};  // see events::DecodeShared
};
using MessagePtr = std::shared_ptr<const Message>;

// MessageQueue is the bounded queue of a listener: bus clients offer
// messages without waiting (from any thread), and the listener takes them
// on its own executor, in the order they were offered. A listener either
// runs a task that receives (Receive, TryReceive) or has the queue call it
// (Listen); never both.
//
// An empty queue holds no buffer: room for messages is allocated with the
// first one and given back once the listener has taken the last.
class MessageQueue : public std::enable_shared_from_this<MessageQueue> {
 public:
  static constexpr size_t kDefaultCapacity = 256;
  // Messages a listener's handler gets in one turn of its loop before the
  // queue lets other work of the loop run.
  static constexpr size_t kListenBatch = 32;

  explicit MessageQueue(const boost::asio::any_io_executor& executor, size_t capacity = kDefaultCapacity);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // TryPush offers a message; false when the queue is full or closed.
  // Thread-safe.
  bool TryPush(MessagePtr message);
  // Push waits for room, at most `limit`; false when the queue is closed,
  // stayed full for that long or the wait was cancelled. It resumes on the
  // executor of the awaiting task. Only one producer task may wait at a
  // time (a second one gets false at once).
  boost::asio::awaitable<bool> Push(MessagePtr message, std::chrono::steady_clock::duration limit);
  // PushBlocking is Push for a thread that is no event loop (a library's
  // delivery thread): it blocks that thread until the listener has taken a
  // message, at most `limit`, and gives up early once `cancelled` is set
  // (asked at least every 100 ms). False when the queue is closed, stayed
  // full or the wait was cancelled. Never call it on an event loop.
  bool PushBlocking(MessagePtr message, std::chrono::steady_clock::duration limit,
                    const std::function<bool()>& cancelled);
  // Receive waits for the next message; empty once the queue is closed (or
  // the wait is cancelled). Only the owner's task receives, on the queue's
  // executor.
  boost::asio::awaitable<MessagePtr> Receive();
  // TryReceive returns the next message without waiting, or empty.
  MessagePtr TryReceive();
  // Listen makes the queue call the handler with every message, in order,
  // on its executor: when messages arrive it posts one drain there, which
  // hands over at most kListenBatch of them before it lets the loop run
  // other work (and posts itself again). Taking a message makes room as
  // Receive does. Call it once; the queue must be owned by a shared_ptr.
  // After Close the handler gets nothing more and is released.
  void Listen(std::function<void(MessagePtr)> handler);
  // Close wakes the receiver and the waiting producers; queued messages are
  // dropped. It may be called from the listener's handler.
  void Close();
  bool IsOpen() const { return !closed_.load(std::memory_order_acquire); }
  // The executor (loop) of the listener that owns the queue.
  boost::asio::any_io_executor Executor() const { return executor_; }

  // Stall bookkeeping of the bus clients. A queue that stayed full for the
  // stall limit is stalled: the clients drop its messages at once (instead
  // of holding every other listener back again) until it takes one again.
  bool Stalled() const { return stalled_.load(std::memory_order_acquire); }
  // CountDrop counts a message dropped for this queue and marks it stalled;
  // true for the first drop of a stall (the one to log).
  bool CountDrop();
  // EndStall clears the stall after a message was queued; the number of
  // messages the stall dropped (0 when the queue was not stalled).
  uint64_t EndStall();

 private:
  struct Receiver;
  struct WaitingPush;
  // What a push leaves to do once the lock is released: a waiting receiver
  // to hand the message to, or a drain to post.
  struct Handoff {
    std::unique_ptr<Receiver> receiver;
    MessagePtr message;
    bool drain = false;
  };

  // pushLocked queues a message there is room for.
  Handoff pushLocked(MessagePtr message) REQUIRES(mu_);
  void finish(Handoff handoff);
  // takeLocked takes the first message; the room it frees goes to the
  // waiting Push (left in `push` to wake) or to a blocked producer.
  MessagePtr takeLocked(std::shared_ptr<WaitingPush>& push) REQUIRES(mu_);
  static void wake(const std::shared_ptr<WaitingPush>& push);
  void complete(std::unique_ptr<Receiver> receiver, MessagePtr message);
  void cancelReceive(uint64_t id) EXCLUDES(mu_);
  void postDrain();
  void drain() EXCLUDES(mu_);

  const boost::asio::any_io_executor executor_;
  const size_t capacity_;
  mutable Mutex mu_;
  std::atomic<bool> closed_{false};  // written with mu_ held
  bool listening_ GUARDED_BY(mu_) = false;
  bool draining_ GUARDED_BY(mu_) = false;  // a drain is posted or running
  uint32_t blockedProducers_ GUARDED_BY(mu_) = 0;
  uint64_t nextReceiveId_ GUARDED_BY(mu_) = 0;
  container::RingDeque<MessagePtr> messages_ GUARDED_BY(mu_);
  std::unique_ptr<Receiver> receiver_ GUARDED_BY(mu_);
  std::shared_ptr<WaitingPush> waitingPush_ GUARDED_BY(mu_);
  // Producers blocked in PushBlocking wait here (made for the first one).
  std::unique_ptr<std::condition_variable_any> blockedCv_ GUARDED_BY(mu_);
  // Set by Listen before any drain; only drains call it, and Close leaves
  // it to a running drain to release.
  std::function<void(MessagePtr)> handler_;
  std::atomic<bool> stalled_{false};
  std::atomic<uint64_t> dropped_{0};
};

// Kept messages and drops of the bus clients, for logs and metrics: what
// a client does when a listener's queue is full. The first drop of a stall
// is logged ("Slow consumer %s, dropping message", the subject), the end of
// a stall once with the number of messages lost; every drop counts in
// signaling_nats_slow_consumer_dropped_total.
void NoteDropped(log::Logger& logger, MessageQueue& queue, const std::string& subject);
void NoteQueued(log::Logger& logger, MessageQueue& queue, const std::string& subject);
// The family behind that counter; the server registers it at start, so
// that it is exposed (at 0) before the first drop.
std::shared_ptr<metrics::Collector> SlowConsumerCollector();

// Subscription of one queue to one subject.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Unsubscribe stops the delivery; fails with "nats: connection closed"
  // once the client is closed.
  virtual Status Unsubscribe() = 0;
};

// Client is a connection to the bus.
class Client {
 public:
  virtual ~Client() = default;

  // Publish sends the data (a JSON document) on the subject; it does not
  // wait for delivery. Thread-safe.
  virtual Status Publish(std::string_view subject, std::string_view data) = 0;
  // Subscribe delivers the messages of the subject (exact match) to the
  // queue. Thread-safe.
  virtual Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject,
                                                          std::shared_ptr<MessageQueue> queue) = 0;
  // Close closes the connection and waits until it is closed or the
  // context ends (then the context's error).
  virtual boost::asio::awaitable<Status> Close(Context ctx) = 0;
};

// ServerInfo describes the connection for the server information.
struct ServerInfo {
  std::vector<std::string> urls;
  bool connected = false;
  std::string serverUrl;
  std::string serverId;
  std::string version;
  std::string clusterName;
};

// NewClient connects to the NATS servers of url (a comma-separated list as
// NATS clients accept it), or creates the loopback for "nats://loopback".
// Failed connection attempts are retried with a backoff from 1 s up to
// 8 s; when ctx ends meanwhile the result is the error "interrupted".
boost::asio::awaitable<Result<std::shared_ptr<Client>>> NewClient(Context ctx,
                                                                  const boost::asio::any_io_executor& executor,
                                                                  std::string url);

// MaskUrlUserInfo replaces the user information of a URL by "***".
std::string MaskUrlUserInfo(std::string_view url);


}  // namespace signaling::nats
