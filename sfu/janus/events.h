#pragma once

// Janus reports its own events (sessions, handles, WebRTC states, media
// statistics) over a WebSocket that its "janus.eventhandler.wsevh" plugin
// opens to our signaling endpoint with the subprotocol "janus-events".
//
// The records and their decoding are in event_records.h. This file holds
// the processing of one connection's events into metrics and per-handle
// bandwidth figures (EventsProcessor, testable without a socket), and
// RunEventsHandler, which serves such a connection on the WebSocket core.
//
// Ownership: a connection and its processor belong to the loop that
// accepted it; events are handled in arrival order while reading (no task
// of their own), so a Janus that sends faster than we handle is held back
// by its own socket. The SFU's clients are only touched through
// EventHandler::UpdateBandwidth, which takes their small bandwidth lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/bandwidth.h"
#include "internal/context.h"
#include "internal/error.h"
#include "sfu/janus/event_records.h"

namespace signaling::client {
struct UpgradedWebSocket;
}
namespace signaling::log {
class Logger;
}

namespace signaling::sfu {
class Sfu;
}

namespace signaling::sfu::janus {

// EventHandler is what a media layer offers to take the bandwidth figures
// that Janus reports for a handle (bits per second).
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void UpdateBandwidth(uint64_t handleId, const std::string& media, api::Bandwidth sent,
                               api::Bandwidth received) = 0;
};

// Value counters of one handle: the last reported total per media kind.
class ValueCounter {
 public:
  // Update stores the new total and returns the increase since the last
  // one (the first report of a kind counts from zero). A smaller total is
  // taken as a wrap-around of the reporting counter: the increase runs up
  // to the counter's end and on to the new total, which is stored.
  uint64_t Update(const std::string& media, uint64_t value);

 private:
  std::map<std::string, uint64_t, std::less<>> values_;
};

struct HandleStats {
  std::map<std::string, std::string, std::less<>> codecs;  // media kind -> last codec
  ValueCounter bytesReceived;
  ValueCounter bytesSent;
  ValueCounter nacksReceived;
  ValueCounter nacksSent;
  ValueCounter lostLocal;
  ValueCounter lostRemote;
  ValueCounter retransmissionsReceived;
};

// EventsProcessor turns the events of one connection into metrics and
// bandwidth figures. Owned by the connection's loop; no lock.
class EventsProcessor {
 public:
  EventsProcessor(std::shared_ptr<EventHandler> handler, std::string remote);

  // Process handles one envelope. Returns the decoding error of its body
  // (the event is then skipped), which the caller logs.
  Status Process(const JanusEvent& event);

  // Handles whose statistics are kept at most; media statistics of
  // further handles update no per-handle counters.
  static constexpr size_t kMaxHandleStats = 16384;

  bool SupportsHandles() const { return supportsHandles_; }
  size_t HandleCount() const { return handleStats_.size(); }

 private:
  void processMediaStats(const JanusEvent& event, const MediaStatsEvent& stats);

  const std::shared_ptr<EventHandler> handler_;
  const std::string remote_;
  bool supportsHandles_ = false;
  std::unordered_map<uint64_t, HandleStats> handleStats_;
};

// Largest message accepted on the feed (Janus groups events into arrays).
inline constexpr size_t kMaxEventsMessageSize = 1 << 20;

// RunEventsHandler serves an upgraded connection whose subprotocol is
// "janus-events" until it ends (or ctx ends). Only loopback and private
// addresses are served, and only when the media layer takes bandwidth
// figures; others are closed with a close frame naming the reason.
boost::asio::awaitable<void> RunEventsHandler(Context ctx, std::shared_ptr<Sfu> sfu,
                                              client::UpgradedWebSocket connection, std::string address,
                                              std::string userAgent);

}  // namespace signaling::sfu::janus
