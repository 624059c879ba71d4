#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/mutex.h"

namespace signaling::sfu::janus {

// PublisherStatsCounterStats receives the changes of the media stream
// counts of publishers. Its calls are made with the counter's lock held
// and must not call back into the counter.
class PublisherStatsCounterStats {
 public:
  virtual ~PublisherStatsCounterStats() = default;
  virtual void IncPublisherStream(std::string_view type) = 0;
  virtual void DecPublisherStream(std::string_view type) = 0;
  virtual void IncSubscriberStream(std::string_view type) = 0;
  virtual void DecSubscriberStream(std::string_view type) = 0;
  virtual void AddSubscriberStreams(std::string_view type, size_t count) = 0;
  virtual void SubSubscriberStreams(std::string_view type, size_t count) = 0;
};

// The sink that moves the gauges signaling_mcu_publisher_streams and
// signaling_mcu_subscriber_streams.
std::shared_ptr<PublisherStatsCounterStats> PrometheusPublisherStats();

// PublisherStatsCounter counts the media streams of one publisher: which
// media kinds ("audio", "video", "screen") are currently received from it,
// and, for each of them, one subscribed stream per subscriber whose media
// is up. Safe for concurrent use.
class PublisherStatsCounter {
 public:
  // Without a sink the gauges are moved (PrometheusPublisherStats).
  explicit PublisherStatsCounter(std::shared_ptr<PublisherStatsCounterStats> stats = nullptr);
  PublisherStatsCounter(const PublisherStatsCounter&) = delete;
  PublisherStatsCounter& operator=(const PublisherStatsCounter&) = delete;

  // EnableStream records whether a media kind is being received. Starting
  // counts one published stream and one subscribed stream per subscriber;
  // stopping takes them back. A repeated state changes nothing.
  void EnableStream(std::string_view type, bool receiving);
  // AddSubscriber counts one subscribed stream per received kind for a
  // subscriber not yet known; RemoveSubscriber takes them back for a known
  // one.
  void AddSubscriber(std::string_view id);
  void RemoveSubscriber(std::string_view id);
  // Reset takes back every stream counted for the received kinds and
  // forgets them (the publisher is gone); the subscribers are kept.
  void Reset();

 private:
  const std::shared_ptr<PublisherStatsCounterStats> stats_;
  Mutex mu_;
  std::set<std::string, std::less<>> streamTypes_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> subscribers_ GUARDED_BY(mu_);
};

}  // namespace signaling::sfu::janus
