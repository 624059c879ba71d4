/*
 * Keeps, per publisher, the set of received media kinds and the set of subscribers, and reports
 * each change of the resulting stream counts to a sink, by default the gauges. For each kind in
 * streamTypes_ the sink has been told of one published stream and subscribers_.size() subscribed
 * ones. Every method changes its set and calls the sink under the same lock, which keeps the two
 * in step. Destroying a counter takes nothing back, so Reset has to come first.
 */
#include "sfu/janus/publisher_stats.h"

#include "sfu/janus/metrics.h"

namespace signaling::sfu::janus {

namespace {

class PrometheusStats final : public PublisherStatsCounterStats {
 public:
  void IncPublisherStream(std::string_view type) override {
    GetJanusMetrics().publisherStreams->WithLabelValues(type)->Inc();
  }
  void DecPublisherStream(std::string_view type) override {
    GetJanusMetrics().publisherStreams->WithLabelValues(type)->Dec();
  }
  void IncSubscriberStream(std::string_view type) override {
    GetJanusMetrics().subscriberStreams->WithLabelValues(type)->Inc();
  }
  void DecSubscriberStream(std::string_view type) override {
    GetJanusMetrics().subscriberStreams->WithLabelValues(type)->Dec();
  }
  void AddSubscriberStreams(std::string_view type, size_t count) override {
    GetJanusMetrics().subscriberStreams->WithLabelValues(type)->Add(static_cast<double>(count));
  }
  void SubSubscriberStreams(std::string_view type, size_t count) override {
    GetJanusMetrics().subscriberStreams->WithLabelValues(type)->Sub(static_cast<double>(count));
  }
};

}  // namespace

std::shared_ptr<PublisherStatsCounterStats> PrometheusPublisherStats() {
  // One sink serves all counters that were given none; it has no state of its own, so sharing it
  // needs no lock.
  static const std::shared_ptr<PublisherStatsCounterStats> stats = std::make_shared<PrometheusStats>();
  return stats;
}

PublisherStatsCounter::PublisherStatsCounter(std::shared_ptr<PublisherStatsCounterStats> stats)
    : stats_(stats ? std::move(stats) : PrometheusPublisherStats()) {}

void PublisherStatsCounter::EnableStream(std::string_view type, bool receiving) {
  MutexLock lock(mu_);
  auto it = streamTypes_.find(type);
  // Past this check a stop always has a valid iterator to erase, and a start always adds a new
  // kind.
  if ((it != streamTypes_.end()) == receiving) return;
  if (receiving) {
    streamTypes_.emplace(type);
    stats_->IncPublisherStream(type);
    // With three subscribers known, a first "video" adds 1 published and 3 subscribed streams in
    // one step.
    stats_->AddSubscriberStreams(type, subscribers_.size());
  } else {
    streamTypes_.erase(it);
    stats_->DecPublisherStream(type);
    stats_->SubSubscriberStreams(type, subscribers_.size());
  }
}

void PublisherStatsCounter::AddSubscriber(std::string_view id) {
  MutexLock lock(mu_);
  // A repeated id must stop here, or it would be counted twice but taken back once.
  if (!subscribers_.emplace(id).second) return;
  for (const auto& type : streamTypes_) stats_->IncSubscriberStream(type);
}

void PublisherStatsCounter::RemoveSubscriber(std::string_view id) {
  MutexLock lock(mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  subscribers_.erase(it);
  for (const auto& type : streamTypes_) stats_->DecSubscriberStream(type);
}

void PublisherStatsCounter::Reset() {
  MutexLock lock(mu_);
  for (const auto& type : streamTypes_) {
    stats_->DecPublisherStream(type);
    stats_->SubSubscriberStreams(type, subscribers_.size());
  }
  // Since subscribers_ stays filled, a later EnableStream counts those subscribers again.
  streamTypes_.clear();
}

}  // namespace signaling::sfu::janus
