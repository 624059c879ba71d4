#pragma once

#include <memory>

#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace signaling::sfu::janus {

// Metric families of the Janus media layer (signaling_mcu_*), each with the
// label "type": the media kind ("audio", "video", "screen").
struct JanusMetrics {
  std::shared_ptr<metrics::GaugeVec> publisherStreams;   // signaling_mcu_publisher_streams
  std::shared_ptr<metrics::GaugeVec> subscriberStreams;  // signaling_mcu_subscriber_streams

  metrics::Collectors Collectors() const;
};

// The process-wide families, created on first use.
const JanusMetrics& GetJanusMetrics();

// RegisterJanusMetrics adds the families to the registry (those already
// registered are skipped); UnregisterJanusMetrics removes them. Without a
// registry the process-wide one is used.
void RegisterJanusMetrics(metrics::Registry& registry);
void RegisterJanusMetrics();
void UnregisterJanusMetrics(metrics::Registry& registry);
void UnregisterJanusMetrics();

}  // namespace signaling::sfu::janus
