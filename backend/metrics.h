#pragma once

#include <memory>

#include "metrics/metrics.h"

namespace signaling::backend {

// Metric families of the backend module. They are created on first use and
// registered with the process-wide registry by RegisterBackendMetrics.
struct BackendMetrics {
  std::shared_ptr<metrics::GaugeMetric> backendsCurrent;          // signaling_backend_current
  std::shared_ptr<metrics::GaugeVec> sessionLimit;                // signaling_backend_session_limit
  std::shared_ptr<metrics::CounterVec> sessionLimitExceeded;      // ..._session_limit_exceeded_total
  std::shared_ptr<metrics::CounterVec> clientRequests;            // signaling_backend_client_requests_total
  std::shared_ptr<metrics::HistogramVec> clientRequestsDuration;  // ..._requests_duration
  std::shared_ptr<metrics::CounterVec> clientRequestsErrors;      // ..._requests_errors_total
  std::shared_ptr<metrics::GaugeVec> httpClientPoolConnections;   // signaling_http_client_pool_connections
};

const BackendMetrics& Metrics();
void RegisterBackendMetrics();

}  // namespace signaling::backend
