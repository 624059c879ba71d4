#include "nats/loopback.h"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    : executor_(executor), logger_(std::move(logger)), stallLimit_(stallLimit) {}

std::shared_ptr<LoopbackClient> LoopbackClient::New(const asio::any_io_executor& executor,
                                                    std::shared_ptr<log::Logger> logger,
                                                    std::chrono::steady_clock::duration stallLimit) {
  return std::shared_ptr<LoopbackClient>(new LoopbackClient(executor, std::move(logger), stallLimit));
}

LoopbackClient::~LoopbackClient() = default;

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
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->deliver(); }, asio::detached);
  return Ok();
}

bool LoopbackClient::takeNext(MessagePtr& message, std::vector<std::shared_ptr<MessageQueue>>& queues) {
  MutexLock lock(mu_);
  if (closed_ || pending_.empty()) {
    delivering_ = false;
    if (closed_) closedEvent_->Set();
    return false;
  }
  message = std::move(pending_.front());
  pending_.pop_front();
  queues.clear();
  if (auto it = subscriptions_.find(message->subject); it != subscriptions_.end()) {
    for (const auto& [id, queue] : it->second) queues.push_back(queue);
  }
  return true;
}

asio::awaitable<void> LoopbackClient::deliver() {
  auto self = shared_from_this();
  // Never on the publisher's stack: it may hold locks of its own.
  co_await asio::post(executor_, asio::use_awaitable);
  std::vector<std::shared_ptr<MessageQueue>> queues;
  MessagePtr message;
  int delivered = 0;
  while (takeNext(message, queues)) {
    for (const auto& queue : queues) {
      if (queue->TryPush(message)) {
        NoteQueued(*logger_, *queue, message->subject);
        continue;
      }
      // Full: wait for the listener to make room (a closed queue does not
      // want the message any more). A queue that stalled before loses the
      // message at once, so that one stuck listener does not hold every
      // other one back for the stall limit again and again.
      if (!queue->IsOpen()) continue;
      if (!queue->Stalled() && co_await queue->Push(message, stallLimit_)) {
        NoteQueued(*logger_, *queue, message->subject);
        continue;
      }
      if (queue->IsOpen()) NoteDropped(*logger_, *queue, message->subject);
    }
    if (++delivered % kDeliveryBatch == 0) {
      // Let other work run first, then go on in order.
      co_await asio::post(executor_, asio::use_awaitable);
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
  subscriptions_[key].emplace(id, std::move(queue));
  return std::unique_ptr<Subscription>(new LoopbackSubscription(weak_from_this(), std::move(key), id));
}

Status LoopbackClient::unsubscribe(const std::string& subject, uint64_t id) {
  MutexLock lock(mu_);
  if (closed_) return ErrConnectionClosed();
  auto it = subscriptions_.find(subject);
  if (it == subscriptions_.end()) return Ok();
  it->second.erase(id);
  if (it->second.empty()) subscriptions_.erase(it);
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
  if (!closedEvent_->IsSet()) {
    std::vector<std::shared_ptr<OneShotEvent>> events{closedEvent_, ctx.DoneEvent().shared_from_this()};
    co_await async::WaitAny(std::move(events));
  }
  if (closedEvent_->IsSet()) co_return Ok();
  if (auto err = ctx.Err()) co_return *err;
  co_return Ok();
}

}  // namespace signaling::nats
