/*
 * Builds the metric families for room and call sessions once per process and hands the same shared
 * objects to the code that updates them and to the registry.
 */
#include "server/room_metrics.h"

#include "metrics/registry.h"

namespace signaling::server {

const RoomMetrics& GetRoomMetrics() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call, so updates and the registered collectors refer to the same families.
  static const RoomMetrics m = [] {
    RoomMetrics r;
    r.roomSessionsCurrent = std::make_shared<metrics::GaugeVec>(
        metrics::Opts{"signaling", "room", "sessions", "The current number of sessions in a room"},
        std::vector<std::string>{"backend", "room", "clienttype"});
    r.callSessionsCurrent = std::make_shared<metrics::GaugeVec>(
        metrics::Opts{"signaling", "call", "sessions", "The current number of sessions in a call"},
        std::vector<std::string>{"backend", "room", "clienttype"});
    // The totals leave out the room label that the gauges carry, so all rooms of a backend count
    // into one series per client type.
    r.callSessionsTotal = std::make_shared<metrics::CounterVec>(
        metrics::Opts{"signaling", "call", "sessions_total", "The total number of sessions in a call"},
        std::vector<std::string>{"backend", "clienttype"});
    r.callRoomsTotal = std::make_shared<metrics::CounterVec>(
        metrics::Opts{"signaling", "call", "rooms_total", "The total number of rooms with an active call"},
        std::vector<std::string>{"backend"});
    return r;
  }();
  return m;
}

metrics::Collectors RoomCollectors() {
  const auto& m = GetRoomMetrics();
  return {m.roomSessionsCurrent, m.callSessionsCurrent, m.callSessionsTotal, m.callRoomsTotal};
}

void RegisterRoomMetrics() { metrics::RegisterAll(RoomCollectors()); }

}  // namespace signaling::server
