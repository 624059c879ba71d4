#pragma once

#include <memory>

#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace signaling::sfu::janus {

// Metric families of the Janus media layer (signaling_mcu_*). The stream
// gauges have the label "type": the media kind ("audio", "video", "screen").
struct JanusMetrics {
  std::shared_ptr<metrics::GaugeVec> publisherStreams;   // signaling_mcu_publisher_streams
  std::shared_ptr<metrics::GaugeVec> subscriberStreams;  // signaling_mcu_subscriber_streams

  // From the events Janus reports (sfu/janus/events.h).
  std::shared_ptr<metrics::GaugeVec> bandwidth;                   // direction
  std::shared_ptr<metrics::CounterVec> selectedCandidate;         // origin, type, transport, family
  std::shared_ptr<metrics::CounterVec> peerConnectionState;       // state, reason
  std::shared_ptr<metrics::CounterVec> iceState;                  // state
  std::shared_ptr<metrics::CounterVec> dtlsState;                 // state
  std::shared_ptr<metrics::CounterVec> slowLink;                  // media, direction
  std::shared_ptr<metrics::HistogramVec> mediaRtt;                // media
  std::shared_ptr<metrics::HistogramVec> mediaJitter;             // media, origin
  std::shared_ptr<metrics::CounterVec> mediaCodecs;               // media, codec
  std::shared_ptr<metrics::CounterVec> mediaNacks;                // media, direction
  std::shared_ptr<metrics::CounterVec> mediaRetransmissions;      // media
  std::shared_ptr<metrics::CounterVec> mediaBytes;                // media, direction
  std::shared_ptr<metrics::CounterVec> mediaLost;                 // media, origin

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
