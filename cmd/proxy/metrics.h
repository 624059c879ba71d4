#pragma once

#include <memory>
#include <string_view>

#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace signaling::proxy {

// The proxy program's families (signaling_proxy_*).
struct ProxyMetrics {
  std::shared_ptr<metrics::GaugeMetric> sessions;
  std::shared_ptr<metrics::CounterMetric> sessionsTotal;
  std::shared_ptr<metrics::CounterMetric> sessionsResumedTotal;
  std::shared_ptr<metrics::GaugeVec> publishers;         // "type": stream type
  std::shared_ptr<metrics::CounterVec> publishersTotal;
  std::shared_ptr<metrics::GaugeVec> subscribers;
  std::shared_ptr<metrics::CounterVec> subscribersTotal;
  std::shared_ptr<metrics::CounterVec> commandMessagesTotal;  // "type": command
  std::shared_ptr<metrics::CounterVec> payloadMessagesTotal;  // "type": payload type
  std::shared_ptr<metrics::CounterVec> tokenErrorsTotal;      // "reason"
  std::shared_ptr<metrics::GaugeMetric> load;

  metrics::Collectors Collectors() const;
};

// The process-wide families.
ProxyMetrics& GetProxyMetrics();

// ProgramCollectors returns the families the proxy program registers when
// it starts besides the media ones (which follow its media layer): its own,
// the client connections', and the throttle, backend session-limit,
// backend-client and HTTP client pool groups, which it never changes.
metrics::Collectors ProgramCollectors();

}  // namespace signaling::proxy
