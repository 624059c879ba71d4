#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/task_group.h"
#include "internal/event.h"
#include "internal/mutex.h"
#include "log/log.h"
#include "nats/transport.h"

namespace signaling::nats {

// LoopbackClient is the in-process bus of a single server. One delivery
// task takes published messages in publishing order and hands each to the
// queues subscribed to its exact subject. A full queue holds the delivery
// back until its listener has taken a message (the listeners' tasks never
// wait on the network, so a healthy one makes room quickly); only a queue
// that stays full for the whole stall limit loses the message ("Slow
// consumer %s, dropping message", logged once per stall), and loses the
// following ones at once until its listener takes a message again.
class LoopbackClient : public Client, public std::enable_shared_from_this<LoopbackClient> {
 public:
  static constexpr std::chrono::seconds kDefaultStallLimit = nats::kDefaultStallLimit;

  static std::shared_ptr<LoopbackClient> New(const boost::asio::any_io_executor& executor,
                                             std::shared_ptr<log::Logger> logger,
                                             std::chrono::steady_clock::duration stallLimit = kDefaultStallLimit);
  ~LoopbackClient() override;

  Status Publish(std::string_view subject, std::string_view data) override;
  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject,
                                                  std::shared_ptr<MessageQueue> queue) override;
  // Close drops the subscriptions and what waits for delivery, stops the
  // delivery task (one waiting for a full queue does not wait on) and
  // waits, at most until ctx ends, for it to end.
  boost::asio::awaitable<Status> Close(Context ctx) override;

  static ServerInfo GetServerInfo();
  // The group that runs the delivery task.
  async::TaskGroup& Tasks() { return *tasks_; }

 private:
  class LoopbackSubscription;
  LoopbackClient(const boost::asio::any_io_executor& executor, std::shared_ptr<log::Logger> logger,
                 std::chrono::steady_clock::duration stallLimit);
  boost::asio::awaitable<void> deliver();
  struct Delivery {
    MessagePtr message;
    std::vector<std::shared_ptr<MessageQueue>> queues;
  };
  // takeRound moves up to `max` pending messages and their subscribed queues
  // out; false (and the delivery ends) when none is left or the client is
  // closed.
  bool takeRound(std::vector<Delivery>& round, size_t max) EXCLUDES(mu_);
  Status unsubscribe(const std::string& subject, uint64_t id);
  // deliveryEnded is the end of a delivery task that did not run out of
  // messages (it was cancelled, or failed).
  void deliveryEnded() EXCLUDES(mu_);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<log::Logger> logger_;
  const std::chrono::steady_clock::duration stallLimit_;
  std::shared_ptr<async::TaskGroup> tasks_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool delivering_ GUARDED_BY(mu_) = false;  // a delivery run is scheduled or running
  std::shared_ptr<OneShotEvent> closedEvent_ = std::make_shared<OneShotEvent>();
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  // Subscribers of a subject in subscription order (ids only grow); most
  // subjects have one, so a small vector instead of a tree.
  using Subscribers = std::vector<std::pair<uint64_t, std::shared_ptr<MessageQueue>>>;
  std::unordered_map<std::string, Subscribers> subscriptions_ GUARDED_BY(mu_);
  std::deque<MessagePtr> pending_ GUARDED_BY(mu_);
};

// IsValidSubject: not ending with "." and without blanks.
bool IsValidSubject(std::string_view subject);

}  // namespace signaling::nats
