#pragma once

#include "metrics/registry.h"
#include "sfu/metrics.h"

namespace signaling::cmd {

// ServerCollectors returns the families the server registers when it
// starts: everything but the media layer's, which follow the configured
// media type (ServerMediaMetricGroups, sfu::RegisterMediaMetrics).
metrics::Collectors ServerCollectors();

// ServerMediaMetricGroups returns the groups of the media layer kinds the
// server can use.
sfu::MediaMetricGroups ServerMediaMetricGroups();

}  // namespace signaling::cmd
