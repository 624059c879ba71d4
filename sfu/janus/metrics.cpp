#include "sfu/janus/metrics.h"

namespace signaling::sfu::janus {

metrics::Collectors JanusMetrics::Collectors() const { return {publisherStreams, subscriberStreams}; }

const JanusMetrics& GetJanusMetrics() {
  static const JanusMetrics m = [] {
    JanusMetrics r;
    r.publisherStreams = metrics::NewGaugeVec(
        {"signaling", "mcu", "publisher_streams", "The current number of published media streams"}, {"type"});
    r.subscriberStreams = metrics::NewGaugeVec(
        {"signaling", "mcu", "subscriber_streams", "The current number of subscribed media streams"}, {"type"});
    return r;
  }();
  return m;
}

void RegisterJanusMetrics(metrics::Registry& registry) { metrics::RegisterAll(registry, GetJanusMetrics().Collectors()); }
void RegisterJanusMetrics() { RegisterJanusMetrics(metrics::DefaultRegistry()); }

void UnregisterJanusMetrics(metrics::Registry& registry) {
  metrics::UnregisterAll(registry, GetJanusMetrics().Collectors());
}
void UnregisterJanusMetrics() { UnregisterJanusMetrics(metrics::DefaultRegistry()); }

}  // namespace signaling::sfu::janus
