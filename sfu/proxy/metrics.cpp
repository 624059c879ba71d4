/*
 * Creates the process-wide metric families about signaling proxies on first use and hands them to
 * the metrics registry code. The proxy connections fetch the same objects through GetProxyMetrics
 * to update them, so values set before RegisterProxyMetrics runs are kept in the families.
 */
#include "sfu/proxy/metrics.h"

namespace signaling::sfu::proxy {

namespace {

metrics::Opts McuOpts(std::string name, std::string help) {
  return metrics::Opts{"signaling", "mcu", std::move(name), std::move(help)};
}

}  // namespace

// A new family must be added to this list as well, since RegisterProxyMetrics registers nothing
// else.
metrics::Collectors ProxyMetrics::Collectors() const {
  return {connections, load, usage, bandwidth, noBackendAvailable};
}

const ProxyMetrics& GetProxyMetrics() {
  static const ProxyMetrics m = [] {
    ProxyMetrics r;
    r.connections = metrics::NewGaugeVec(
        McuOpts("backend_connections", "Current number of connections to signaling proxy backends"), {"country"});
    r.load = metrics::NewGaugeVec(McuOpts("backend_load", "Current load of signaling proxy backends"), {"url"});
    r.usage = metrics::NewGaugeVec(
        McuOpts("backend_usage", "The current usage of signaling proxy backends in percent"), {"url", "direction"});
    r.bandwidth = metrics::NewGaugeVec(
        McuOpts("backend_bandwidth", "The current bandwidth of signaling proxy backends in bytes per second"),
        {"url", "direction"});
    r.noBackendAvailable = metrics::NewCounterVec(
        McuOpts("no_backend_available_total", "Total number of publishing requests where no backend was available"),
        {"type"});
    return r;
  }();
  return m;
}

void RegisterProxyMetrics() { metrics::RegisterAll(GetProxyMetrics().Collectors()); }

}  // namespace signaling::sfu::proxy
