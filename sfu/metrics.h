#pragma once

#include <memory>

#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace signaling::sfu {

// Metric families that every media layer keeps (signaling_mcu_*), each
// with the label "type": the stream type ("video", "screen"), or the
// message type for messagesTotal.
struct CommonMetrics {
  std::shared_ptr<metrics::GaugeVec> publishersCurrent;     // signaling_mcu_publishers
  std::shared_ptr<metrics::CounterVec> publishersTotal;     // signaling_mcu_publishers_total
  std::shared_ptr<metrics::GaugeVec> subscribersCurrent;    // signaling_mcu_subscribers
  std::shared_ptr<metrics::CounterVec> subscribersTotal;    // signaling_mcu_subscribers_total
  std::shared_ptr<metrics::CounterVec> noPublisherTotal;    // signaling_mcu_nopublisher_total
  std::shared_ptr<metrics::CounterVec> messagesTotal;       // signaling_mcu_messages_total

  metrics::Collectors Collectors() const;
};

// The process-wide families, created on first use.
const CommonMetrics& GetCommonMetrics();

// RegisterCommonMetrics adds the families to the registry (those already
// registered are skipped); UnregisterCommonMetrics removes them. Without a
// registry the process-wide one is used.
void RegisterCommonMetrics(metrics::Registry& registry);
void RegisterCommonMetrics();
void UnregisterCommonMetrics(metrics::Registry& registry);
void UnregisterCommonMetrics();

}  // namespace signaling::sfu
