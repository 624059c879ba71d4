#pragma once

#include <memory>

#include "metrics/metrics.h"
#include "metrics/registry.h"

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

// The groups of families. The proxy program registers the session-limit,
// backend-client and HTTP client pool groups too (it never changes them).
metrics::Collectors SessionLimitCollectors();    // session_limit, session_limit_exceeded_total
metrics::Collectors BackendClientCollectors();   // backend_client_requests_*
metrics::Collectors HttpClientPoolCollectors();  // http_client_pool_connections
// All of the module's families: the groups above and signaling_backend_current.
metrics::Collectors BackendCollectors();

// RegisterBackendMetrics registers BackendCollectors() with the
// process-wide registry; RegisterSessionLimitMetrics the session-limit
// group only (again when a limit is hit: registering is idempotent).
void RegisterBackendMetrics();
void RegisterSessionLimitMetrics();

}  // namespace signaling::backend
