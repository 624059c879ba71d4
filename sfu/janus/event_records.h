#pragma once

// The records of the event feed that Janus's "janus.eventhandler.wsevh"
// plugin sends, and their decoding: an envelope per event, whose body is
// decoded by its type and subtype. Needs nothing but the JSON layer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/json.h"
#include "internal/error.h"

namespace signaling::sfu::janus {

// Event types of the envelope.
enum JanusEventType : int {
  kEventTypeSession = 1,
  kEventTypeHandle = 2,
  kEventTypeExternal = 4,
  kEventTypeJsep = 8,
  kEventTypeWebRTC = 16,
  kEventTypeMedia = 32,
  kEventTypePlugin = 64,
  kEventTypeTransport = 128,
  kEventTypeCore = 256,
};

// Subtypes of kEventTypeWebRTC.
inline constexpr int kWebRTCIce = 1;
inline constexpr int kWebRTCLocalCandidate = 2;
inline constexpr int kWebRTCRemoteCandidate = 3;
inline constexpr int kWebRTCSelectedPair = 4;
inline constexpr int kWebRTCDtls = 5;
inline constexpr int kWebRTCPeerConnection = 6;
// Subtypes of kEventTypeMedia.
inline constexpr int kMediaState = 1;
inline constexpr int kMediaSlowLink = 2;
inline constexpr int kMediaStats = 3;
// Subtypes of kEventTypeCore.
inline constexpr int kCoreStatus = 1;
inline constexpr int kCoreShutdown = 2;

// JanusEvent is one event envelope; its body stays raw until it is decoded
// by type and subtype (DecodeEventBody).
struct JanusEvent {
  std::string emitter;
  int type = 0;
  int subtype = 0;
  uint64_t timestamp = 0;
  uint64_t session_id = 0;
  uint64_t handle_id = 0;
  uint64_t opaque_id = 0;
  api::RawJson event;
};

struct SessionTransport {
  std::string transport;
  uint64_t id = 0;
};
struct SessionEvent {  // 1
  std::string name;
  std::optional<SessionTransport> transport;
};
struct HandleEvent {  // 2
  std::string name;
  std::string plugin;
  std::string token;
  std::string opaque_id;
};
struct ExternalEvent {  // 4
  std::string schema;
  api::RawJson data;
};
struct JsepBody {
  std::string type;
  std::string sdp;
};
struct JsepEvent {  // 8
  std::string owner;
  JsepBody jsep;
};
struct WebRTCIceEvent {  // 16 / 1
  std::string ice;
  uint64_t stream_id = 0;
  uint64_t component_id = 0;
};
struct WebRTCLocalCandidateEvent {  // 16 / 2
  std::string local_candidate;
  uint64_t stream_id = 0;
  uint64_t component_id = 0;
};
struct WebRTCRemoteCandidateEvent {  // 16 / 3
  std::string remote_candidate;
  uint64_t stream_id = 0;
  uint64_t component_id = 0;
};
struct SelectedCandidate {
  std::string address;
  int32_t port = 0;
  std::string type;
  std::string transport;
  int32_t family = 0;
};
struct WebRTCSelectedPairEvent {  // 16 / 4
  uint64_t stream_id = 0;
  uint64_t component_id = 0;
  std::string selected_pair;
  SelectedCandidate local;
  SelectedCandidate remote;
};
struct WebRTCDtlsEvent {  // 16 / 5
  std::string dtls;
  uint64_t stream_id = 0;
  uint64_t component_id = 0;
  uint32_t retransmissions = 0;
};
struct WebRTCPeerConnectionEvent {  // 16 / 6
  std::string connection;
  std::string reason;
};
struct MediaStateEvent {  // 32 / 1
  std::string media;
  std::string mid;
  std::optional<int32_t> substream;
  bool receiving = false;
  int64_t seconds = 0;
};
struct MediaSlowLinkEvent {  // 32 / 2
  std::string media;
  std::string mid;
  std::string slow_link;
  uint32_t lost_lastsec = 0;
};
struct RttValues {
  uint32_t ntp = 0;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
};
struct MediaStatsEvent {  // 32 / 3
  std::string mid;
  int32_t mindex = 0;
  std::string media;
  std::string codec;
  uint32_t base = 0;
  int32_t lost = 0;
  int32_t lost_by_remote = 0;
  uint32_t jitter_local = 0;
  uint32_t jitter_remote = 0;
  uint32_t in_link_quality = 0;
  uint32_t in_media_link_quality = 0;
  uint32_t out_link_quality = 0;
  uint32_t out_media_link_quality = 0;
  uint32_t bytes_received_lastsec = 0;
  uint32_t bytes_sent_lastsec = 0;
  uint32_t nacks_received = 0;
  uint32_t nacks_sent = 0;
  uint32_t retransmissions_received = 0;
  uint32_t rtt = 0;
  std::optional<RttValues> rtt_values;
  uint32_t packets_received = 0;
  uint32_t packets_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  uint32_t remb_bitrate = 0;
};
struct PluginEvent {  // 64
  std::string plugin;
  api::RawJson data;
};
struct TransportData {
  std::string event;
  bool admin_api = false;
  std::string ip;
};
struct TransportEvent {  // 128
  std::string transport;
  std::string id;
  TransportData data;
};
// Core status: with "started" the info is Janus's start-up information,
// with "update" a status update; it is kept raw (only logged).
struct StatusUpdate {
  int64_t sessions = 0;
  int64_t handles = 0;
  int64_t peerconnections = 0;
  int64_t stats_period = 0;
};
struct CoreStatusEvent {  // 256 / 1
  std::string status;
  api::RawJson info;
  std::optional<StatusUpdate> update;  // with "update"
};
struct CoreShutdownEvent {  // 256 / 2
  std::string status;
  int32_t signum = 0;
};

using EventBody =
    std::variant<SessionEvent, HandleEvent, ExternalEvent, JsepEvent, WebRTCIceEvent, WebRTCLocalCandidateEvent,
                 WebRTCRemoteCandidateEvent, WebRTCSelectedPairEvent, WebRTCDtlsEvent, WebRTCPeerConnectionEvent,
                 MediaStateEvent, MediaSlowLinkEvent, MediaStatsEvent, PluginEvent, TransportEvent, CoreStatusEvent,
                 CoreShutdownEvent>;

// DecodeEvents reads one message of the feed: a JSON array of envelopes
// when it starts with '[', else one envelope.
Result<std::vector<JanusEvent>> DecodeEvents(std::string_view message);
// DecodeEventBody decodes the body by type and subtype; an unknown
// combination is "unsupported event type %d".
Result<EventBody> DecodeEventBody(const JanusEvent& event);
// EventText is the envelope as JSON (for log lines).
std::string EventText(const JanusEvent& event);

}  // namespace signaling::sfu::janus
