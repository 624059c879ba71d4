/*
 * Keeps the call counters and the client gauge of the gRPC code in one lazily built object, from
 * which the accessors and the list for registration draw the same instances.
 */
#include "grpc/metrics.h"

namespace signaling::grpc {

namespace {

struct GrpcMetrics {
  std::shared_ptr<metrics::CounterVec> clientCalls = metrics::NewCounterVec(
      {"signaling", "grpc", "client_calls_total", "The total number of GRPC client calls"}, {"method"});
  std::shared_ptr<metrics::CounterVec> serverCalls = metrics::NewCounterVec(
      {"signaling", "grpc", "server_calls_total", "The total number of GRPC server calls"}, {"method"});
  std::shared_ptr<metrics::GaugeMetric> clients =
      metrics::NewGauge({"signaling", "grpc", "clients", "The current number of GRPC clients"});
};

// Built on first use, so initialization order across source files does not matter; C++ makes
// concurrent first callers wait for the one construction.
GrpcMetrics& Metrics() {
  static GrpcMetrics m;
  return m;
}

}  // namespace

metrics::CounterVec& ClientCallsTotal() { return *Metrics().clientCalls; }
metrics::CounterVec& ServerCallsTotal() { return *Metrics().serverCalls; }
metrics::GaugeMetric& ClientsGauge() { return *Metrics().clients; }

std::vector<std::shared_ptr<metrics::Collector>> Collectors() {
  auto& m = Metrics();
  return {m.clientCalls, m.serverCalls, m.clients};
}

}  // namespace signaling::grpc
