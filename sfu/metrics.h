#pragma once

#include <memory>
#include <string_view>

#include "internal/error.h"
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

// The families of each kind of media layer besides the common ones. A
// server exposes those of the kind it uses: after a reload switches the
// kind, the other kind's families disappear from the exposition.
struct MediaMetricGroups {
  metrics::Collectors janus;  // sfu::janus::GetJanusMetrics().Collectors()
  metrics::Collectors proxy;  // the families of the connections to proxies
};

// RegisterMediaMetrics switches the registry to the media layer of the type:
// for "janus" the common and proxy groups are unregistered and the common
// and Janus groups registered, for "proxy" the reverse. Registering is
// idempotent, so a second call for the same type changes nothing. An
// unknown type changes nothing and fails.
Status RegisterMediaMetrics(std::string_view type, const MediaMetricGroups& groups, metrics::Registry& registry);
Status RegisterMediaMetrics(std::string_view type, const MediaMetricGroups& groups);

}  // namespace signaling::sfu
