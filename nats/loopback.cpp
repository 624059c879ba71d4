#include "nats/loopback.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.h"
#include "async/wait.h"

namespace signaling::nats {

namespace asio = boost::asio;

namespace {
// Messages delivered in one run before the delivery task yields its thread.
constexpr int kDeliveryBatch = 64;
}  // namespace

bool IsValidSubject(std::string_view subject) {
  if (!subject.empty() && subject.back() == '.') return false;
  return subject.find(' ') == std::string_view::npos;
}

class LoopbackClient::LoopbackSubscription : public Subscription {
 public:
  LoopbackSubscription(std::weak_ptr<LoopbackClient> client, std::string subject, uint64_t id)
      : client_(std::move(client)), subject_(std::move(subject)), id_(id) {}
  Status Unsubscribe() override {
    auto client = client_.lock();
    if (!client) return ErrConnectionClosed();
    return client->unsubscribe(subject_, id_);
  }

 private:
  std::weak_ptr<LoopbackClient> client_;
  std::string subject_;
  uint64_t id_;
};

LoopbackClient::LoopbackClient(const asio::any_io_executor& executor, std::shared_ptr<log::Logger> logger,
                               std::chrono::steady_clock::duration stallLimit)
    : executor_(executor),
      logger_(std::move(logger)),
      stallLimit_(stallLimit),
      tasks_(async::TaskGroup::Create(logger_, "loopback bus")) {}

std::shared_ptr<LoopbackClient> LoopbackClient::New(const asio::any_io_executor& executor,
                                                    std::shared_ptr<log::Logger> logger,
                                                    std::chrono::steady_clock::duration stallLimit) {
  return std::shared_ptr<LoopbackClient>(new LoopbackClient(executor, std::move(logger), stallLimit));
}

LoopbackClient::~LoopbackClient() { tasks_->Stop(); }

ServerInfo LoopbackClient::GetServerInfo() {
  ServerInfo info;
  info.urls = {std::string(kLoopbackUrl)};
  info.connected = true;
  info.serverUrl = std::string(kLoopbackUrl);
  return info;
}

Status LoopbackClient::Publish(std::string_view subject, std::string_view data) {
  if (!IsValidSubject(subject)) return ErrInvalidSubject();
  auto message = std::make_shared<const Message>(Message{std::string(subject), std::string(data)});
  {
    MutexLock lock(mu_);
    if (closed_) return ErrConnectionClosed();
    pending_.push_back(std::move(message));
    if (delivering_) return Ok();
    delivering_ = true;
  }
  if (!tasks_->SpawnMember(executor_, shared_from_this(), &LoopbackClient::deliver)) {
    // Closed meanwhile: the message was dropped with the pending ones.
    deliveryEnded();
    return ErrConnectionClosed();
  }
  return Ok();
}

void LoopbackClient::deliveryEnded() {
  MutexLock lock(mu_);
  delivering_ = false;
  if (closed_) closedEvent_->Set();
}

bool LoopbackClient::takeRound(std::vector<Delivery>& round, size_t max) {
  round.clear();
  MutexLock lock(mu_);
  if (closed_ || pending_.empty()) {
    delivering_ = false;
    if (closed_) closedEvent_->Set();
    return false;
  }
  while (!pending_.empty() && round.size() < max) {
    Delivery d;
    d.message = std::move(pending_.front());
    pending_.pop_front();
    if (auto it = subscriptions_.find(d.message->subject); it != subscriptions_.end()) {
      for (const auto& [id, queue] : it->second) d.queues.push_back(queue);
    }
    round.push_back(std::move(d));
  }
  return true;
}

namespace {

struct Item {
  std::shared_ptr<MessageQueue> queue;
  MessagePtr message;
};

// LoopBatch is what one round delivers to the queues of one loop: the loop
// pushes all of it in order (one hand-off per loop, not per recipient) and
// keeps, in order, what did not fit for the delivery task to wait for.
struct LoopBatch {
  asio::any_io_executor executor;
  std::vector<Item> items;
  std::vector<Item> full;

  void PushAll(log::Logger& logger) {
    std::vector<MessageQueue*> fullQueues;
    for (auto& item : items) {
      auto* q = item.queue.get();
      // After one message did not fit, the queue's later ones wait behind it.
      if (std::find(fullQueues.begin(), fullQueues.end(), q) == fullQueues.end()) {
        if (q->TryPush(item.message)) {
          NoteQueued(logger, *q, item.message->subject);
          continue;
        }
        if (!q->IsOpen()) continue;  // a closed queue does not want it any more
        fullQueues.push_back(q);
      }
      full.push_back(std::move(item));
    }
    items.clear();
  }
};

// Join resumes the delivery task once every loop has pushed its batch.
struct Join {
  explicit Join(size_t n, async::Resumer<bool> r) : left(n), resume(std::move(r)) {}
  void Done() {
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) resume(true);
  }
  std::atomic<size_t> left;
  async::Resumer<bool> resume;
};

}  // namespace

asio::awaitable<void> LoopbackClient::deliver() {
  // A task that ends otherwise than by running out of messages (its group
  // stopped by Close, an exception) lets the next Publish start another
  // one, and Close stop waiting for it.
  struct EndGuard {
    LoopbackClient* client;
    bool ranOut = false;
    ~EndGuard() {
      if (!ranOut) client->deliveryEnded();
    }
  } guard{this};
  // Never on the publisher's stack: it may hold locks of its own.
  co_await asio::post(executor_, asio::use_awaitable);
  std::vector<Delivery> round;
  std::vector<std::shared_ptr<LoopBatch>> batches;
  while (true) {
    if (!takeRound(round, kDeliveryBatch)) {
      guard.ranOut = true;
      break;
    }
    batches.clear();
    for (auto& d : round) {
      for (auto& queue : d.queues) {
        auto executor = queue->Executor();
        auto it = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b->executor == executor; });
        if (it == batches.end()) {
          batches.push_back(std::make_shared<LoopBatch>());
          batches.back()->executor = std::move(executor);
          it = batches.end() - 1;
        }
        (*it)->items.push_back(Item{std::move(queue), d.message});
      }
    }
    if (batches.empty()) continue;
    auto logger = logger_;
    co_await async::Await<bool>([&batches, logger](async::Resumer<bool> resume) {
      auto join = std::make_shared<Join>(batches.size(), std::move(resume));
      for (const auto& b : batches) {
        asio::post(b->executor, [b, join, logger] {
          b->PushAll(*logger);
          join->Done();
        });
      }
    });
    // Full queues: wait for the listener to make room (in order, before the
    // next round). A queue that stalled before loses the message at once, so
    // that one stuck listener does not hold every other one back for the
    // stall limit again and again.
    for (const auto& b : batches) {
      for (auto& item : b->full) {
        auto& queue = *item.queue;
        if (!queue.IsOpen()) continue;
        if (!queue.Stalled() && co_await queue.Push(item.message, stallLimit_)) {
          NoteQueued(*logger_, queue, item.message->subject);
          continue;
        }
        if (queue.IsOpen()) NoteDropped(*logger_, queue, item.message->subject);
      }
    }
  }
}

Result<std::unique_ptr<Subscription>> LoopbackClient::Subscribe(std::string_view subject,
                                                                std::shared_ptr<MessageQueue> queue) {
  if (!IsValidSubject(subject)) return ErrInvalidSubject();
  MutexLock lock(mu_);
  if (closed_) return ErrConnectionClosed();
  uint64_t id = nextId_++;
  std::string key(subject);
  subscriptions_[key].emplace_back(id, std::move(queue));
  return std::unique_ptr<Subscription>(new LoopbackSubscription(weak_from_this(), std::move(key), id));
}

Status LoopbackClient::unsubscribe(const std::string& subject, uint64_t id) {
  MutexLock lock(mu_);
  if (closed_) return ErrConnectionClosed();
  auto it = subscriptions_.find(subject);
  if (it == subscriptions_.end()) return Ok();
  auto& subscribers = it->second;
  std::erase_if(subscribers, [id](const auto& entry) { return entry.first == id; });
  if (subscribers.empty()) subscriptions_.erase(it);
  return Ok();
}

asio::awaitable<Status> LoopbackClient::Close(Context ctx) {
  {
    MutexLock lock(mu_);
    if (!closed_) {
      closed_ = true;
      subscriptions_.clear();
      pending_.clear();
      // Without a running delivery there is nothing to wait for.
      if (!delivering_) closedEvent_->Set();
    }
  }
  tasks_->Stop();
  if (!closedEvent_->IsSet()) {
    std::vector<std::shared_ptr<OneShotEvent>> events{closedEvent_, ctx.DoneEvent().shared_from_this()};
    co_await async::WaitAny(std::move(events));
  }
  if (closedEvent_->IsSet()) co_return Ok();
  if (auto err = ctx.Err()) co_return *err;
  co_return Ok();
}

}  // namespace signaling::nats
