#include "nats/loopback.h"

#include <vector>

#include <boost/asio/post.hpp>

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

LoopbackClient::LoopbackClient(const asio::any_io_executor& executor, std::shared_ptr<log::Logger> logger)
    : executor_(executor), logger_(std::move(logger)) {}

std::shared_ptr<LoopbackClient> LoopbackClient::New(const asio::any_io_executor& executor,
                                                    std::shared_ptr<log::Logger> logger) {
  return std::shared_ptr<LoopbackClient>(new LoopbackClient(executor, std::move(logger)));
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
  std::lock_guard lock(mu_);
  if (closed_) return ErrConnectionClosed();
  pending_.push_back(std::move(message));
  if (!delivering_) {
    delivering_ = true;
    asio::post(executor_, [self = shared_from_this()] { self->deliver(); });
  }
  return Ok();
}

void LoopbackClient::deliver() {
  std::vector<std::shared_ptr<MessageQueue>> queues;
  std::unique_lock lock(mu_);
  for (int n = 0; n < kDeliveryBatch && !closed_ && !pending_.empty(); ++n) {
    MessagePtr message = std::move(pending_.front());
    pending_.pop_front();
    queues.clear();
    if (auto it = subscriptions_.find(message->subject); it != subscriptions_.end()) {
      for (const auto& [id, queue] : it->second) queues.push_back(queue);
    }
    lock.unlock();
    for (const auto& queue : queues) {
      if (!queue->TryPush(message)) LOGF(*logger_, "Slow consumer %s, dropping message", message->subject.c_str());
    }
    lock.lock();
  }
  if (closed_) {
    delivering_ = false;
    closedEvent_->Set();
    return;
  }
  if (pending_.empty()) {
    delivering_ = false;
    return;
  }
  // More to deliver: let other work run first, then go on in order.
  asio::post(executor_, [self = shared_from_this()] { self->deliver(); });
}

Result<std::unique_ptr<Subscription>> LoopbackClient::Subscribe(std::string_view subject,
                                                                std::shared_ptr<MessageQueue> queue) {
  if (!IsValidSubject(subject)) return ErrInvalidSubject();
  std::lock_guard lock(mu_);
  if (closed_) return ErrConnectionClosed();
  uint64_t id = nextId_++;
  std::string key(subject);
  subscriptions_[key].emplace(id, std::move(queue));
  return std::unique_ptr<Subscription>(new LoopbackSubscription(weak_from_this(), std::move(key), id));
}

Status LoopbackClient::unsubscribe(const std::string& subject, uint64_t id) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrConnectionClosed();
  auto it = subscriptions_.find(subject);
  if (it == subscriptions_.end()) return Ok();
  it->second.erase(id);
  if (it->second.empty()) subscriptions_.erase(it);
  return Ok();
}

asio::awaitable<Status> LoopbackClient::Close(Context ctx) {
  {
    std::lock_guard lock(mu_);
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
