/*
 * Joins the metric collectors of the server's parts into one flat list, and keeps those of the two
 * media kinds in separate groups, so that a caller can register them apart.
 */
#include "cmd/server/metrics.h"

#include "async/throttle.h"
#include "backend/metrics.h"
#include "client/metrics.h"
#include "grpc/metrics.h"
#include "nats/transport.h"
#include "server/hub.h"
#include "server/room_metrics.h"
#include "sfu/janus/metrics.h"
#include "sfu/proxy/metrics.h"

namespace signaling::cmd {

metrics::Collectors ServerCollectors() {
  metrics::Collectors all{server::ServerMessagesCollector(), nats::SlowConsumerCollector()};
  // The braced list keeps its copies alive until the loop ends, so group can be a reference.
  for (const auto& group : {grpc::Collectors(), client::ClientMetricCollectors(), server::HubCollectors(),
                            async::ThrottleCollectors(), backend::BackendCollectors(), server::RoomCollectors()}) {
    all.insert(all.end(), group.begin(), group.end());
  }
  return all;
}

sfu::MediaMetricGroups ServerMediaMetricGroups() {
  sfu::MediaMetricGroups groups;
  groups.janus = sfu::janus::GetJanusMetrics().Collectors();
  groups.proxy = sfu::proxy::GetProxyMetrics().Collectors();
  return groups;
}

}  // namespace signaling::cmd
