#pragma once

#include <memory>

#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace signaling::server {

// Metric families of rooms.
struct RoomMetrics {
  std::shared_ptr<metrics::GaugeVec> roomSessionsCurrent;   // signaling_room_sessions
  std::shared_ptr<metrics::GaugeVec> callSessionsCurrent;   // signaling_call_sessions
  std::shared_ptr<metrics::CounterVec> callSessionsTotal;   // signaling_call_sessions_total
  std::shared_ptr<metrics::CounterVec> callRoomsTotal;      // signaling_call_rooms_total
};

const RoomMetrics& GetRoomMetrics();
// The families, for a registry.
metrics::Collectors RoomCollectors();
// RegisterRoomMetrics registers the families with the process-wide registry.
void RegisterRoomMetrics();

}  // namespace signaling::server
