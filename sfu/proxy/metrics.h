#pragma once

#include <memory>

#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace signaling::sfu::proxy {

// The media-over-proxies families (signaling_mcu_backend_*).
struct ProxyMetrics {
  std::shared_ptr<metrics::GaugeVec> connections;  // backend_connections {country}
  std::shared_ptr<metrics::GaugeVec> load;         // backend_load {url}
  std::shared_ptr<metrics::GaugeVec> usage;        // backend_usage {url, direction}
  std::shared_ptr<metrics::GaugeVec> bandwidth;    // backend_bandwidth {url, direction}
  std::shared_ptr<metrics::CounterVec> noBackendAvailable;  // no_backend_available_total {type}

  metrics::Collectors Collectors() const;
};

const ProxyMetrics& GetProxyMetrics();
void RegisterProxyMetrics();

}  // namespace signaling::sfu::proxy
