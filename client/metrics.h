#pragma once

#include <cstddef>

#include "metrics/registry.h"

namespace signaling::client {

// Collectors of the client connection families (signaling_client_*); the
// programs register them at start with metrics::RegisterAll.
const metrics::Collectors& ClientMetricCollectors();

namespace stats {

// The few updates a connection makes; each resolves its child once.
void AddIncomingBytes(size_t n);
void AddOutgoingBytes(size_t n);
void CountIncomingMessage();
void CountOutgoingMessage();
void ObserveRttMilliseconds(double ms);

}  // namespace stats

}  // namespace signaling::client
