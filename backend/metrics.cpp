/*
 * Creates the backend module's metric families once and hands them out in groups for registration.
 * Metrics() owns the single set, the collector functions pick families from it, and the two
 * register functions pass such a group to the registry. Updating a family through Metrics() and
 * registering it are therefore separate steps on the same shared objects.
 */
#include "backend/metrics.h"

#include "metrics/registry.h"

namespace signaling::backend {

const BackendMetrics& Metrics() {
  // A function-local static is initialised once even when several threads arrive together, so each
  // caller gets the same families.
  static const BackendMetrics m = [] {
    BackendMetrics r;
    r.backendsCurrent = metrics::NewGauge({"signaling", "backend", "current", "The current number of configured backends"});
    r.sessionLimit =
        metrics::NewGaugeVec({"signaling", "backend", "session_limit", "The session limit of a backend"}, {"backend"});
    r.sessionLimitExceeded = metrics::NewCounterVec(
        {"signaling", "backend", "session_limit_exceeded_total", "The number of times the session limit exceeded"},
        {"backend"});
    r.clientRequests = metrics::NewCounterVec(
        {"signaling", "backend_client", "requests_total", "The total number of backend client requests"}, {"backend"});
    r.clientRequestsDuration = metrics::NewHistogramVec(
        {"signaling", "backend_client", "requests_duration", "The duration of backend client requests in seconds",
         metrics::ExponentialBucketsRange(0.01, 30, 30)},
        {"backend"});
    r.clientRequestsErrors = metrics::NewCounterVec({"signaling", "backend_client", "requests_errors_total",
                                                     "The total number of backend client requests that had an error"},
                                                    {"backend", "error"});
    r.httpClientPoolConnections = metrics::NewGaugeVec(
        {"signaling", "http_client_pool", "connections", "The current number of HTTP client connections per host"},
        {"host"});
    return r;
  }();
  return m;
}

metrics::Collectors SessionLimitCollectors() {
  const auto& m = Metrics();
  return {m.sessionLimit, m.sessionLimitExceeded};
}

metrics::Collectors BackendClientCollectors() {
  const auto& m = Metrics();
  return {m.clientRequests, m.clientRequestsDuration, m.clientRequestsErrors};
}

metrics::Collectors HttpClientPoolCollectors() { return {Metrics().httpClientPoolConnections}; }

metrics::Collectors BackendCollectors() {
  // One family here plus groups of two, three and one make seven in all. A family added to
  // BackendMetrics reaches this list only if it is also put here or in one of the groups.
  metrics::Collectors all{Metrics().backendsCurrent};
  for (const auto& group : {SessionLimitCollectors(), BackendClientCollectors(), HttpClientPoolCollectors()}) {
    all.insert(all.end(), group.begin(), group.end());
  }
  return all;
}

void RegisterBackendMetrics() { metrics::RegisterAll(BackendCollectors()); }

void RegisterSessionLimitMetrics() { metrics::RegisterAll(SessionLimitCollectors()); }

}  // namespace signaling::backend
