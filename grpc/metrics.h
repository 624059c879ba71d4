#pragma once

#include <memory>
#include <vector>

#include "metrics/metrics.h"

namespace signaling::grpc {

// signaling_grpc_client_calls_total{method}, signaling_grpc_server_calls_total{method}
// and signaling_grpc_clients.
metrics::CounterVec& ClientCallsTotal();
metrics::CounterVec& ServerCallsTotal();
metrics::GaugeMetric& ClientsGauge();

// The families to register with the program's registry.
std::vector<std::shared_ptr<metrics::Collector>> Collectors();

}  // namespace signaling::grpc
