#include "sfu/janus/events.h"

#include <charconv>
#include <limits>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>

#include "async/loops.h"
#include "async/wait.h"
#include "client/upgrade.h"
#include "container/ip_list.h"
#include "internal/event.h"
#include "internal/ws/connection.h"
#include "log/log.h"
#include "sfu/janus/metrics.h"
#include "sfu/sfu.h"

namespace signaling::sfu::janus {

namespace asio = boost::asio;
using api::JsonValue;
using api::JsonWriter;
using api::ReadJson;

// ---------------------------------------------------------------------------
// Decoding.

namespace {

Error InKey(std::string_view key, const Error& cause) {
  return Error::Wrap("key \"" + std::string(key) + "\": ", cause, api::kJsonErrorKind);
}

template <typename T>
Status Field(std::string_view key, JsonValue& v, T& out) {
  if (auto st = ReadJson(v, out); !st) return InKey(key, st.error());
  return Ok();
}

// Ids that Janus writes as strings or as numbers, kept as text.
Status IdText(std::string_view key, JsonValue& v, std::string& out) {
  simdjson::ondemand::json_type type;
  if (auto ec = v.type().get(type)) return api::JsonError(ec, key);
  if (type == simdjson::ondemand::json_type::number) {
    auto raw = api::RawJsonOf(v);
    if (!raw) return InKey(key, raw.error());
    out.assign(*raw);
    return Ok();
  }
  return Field(key, v, out);
}

// The envelope's opaque id: a number, or a string holding one (other
// strings are an application's own marks and count as none).
Status OpaqueId(std::string_view key, JsonValue& v, uint64_t& out) {
  simdjson::ondemand::json_type type;
  if (auto ec = v.type().get(type)) return api::JsonError(ec, key);
  if (type != simdjson::ondemand::json_type::string) return Field(key, v, out);
  std::string text;
  if (auto st = Field(key, v, text); !st) return st;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  out = (ec == std::errc() && end == text.data() + text.size()) ? value : 0;
  return Ok();
}

template <typename T, typename Fn>
Status Object(JsonValue& v, T& out, Fn&& fn) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status { return fn(key, val, out); });
}

}  // namespace

Status ReadJson(JsonValue& v, JanusEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, JanusEvent& e) -> Status {
    if (key == "emitter") return Field(key, val, e.emitter);
    if (key == "type") return Field(key, val, e.type);
    if (key == "subtype") return Field(key, val, e.subtype);
    if (key == "timestamp") return Field(key, val, e.timestamp);
    if (key == "session_id") return Field(key, val, e.session_id);
    if (key == "handle_id") return Field(key, val, e.handle_id);
    if (key == "opaque_id") return OpaqueId(key, val, e.opaque_id);
    if (key == "event") return Field(key, val, e.event);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, SessionTransport& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, SessionTransport& t) -> Status {
    if (key == "transport") return Field(key, val, t.transport);
    if (key == "id") {
      std::string id;
      if (auto st = IdText(key, val, id); !st) return st;
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
      t.id = (ec == std::errc() && end == id.data() + id.size()) ? n : 0;
      return Ok();
    }
    return Ok();
  });
}

Status ReadJson(JsonValue& v, SessionEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, SessionEvent& e) -> Status {
    if (key == "name") return Field(key, val, e.name);
    if (key == "transport") return Field(key, val, e.transport);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, HandleEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, HandleEvent& e) -> Status {
    if (key == "name") return Field(key, val, e.name);
    if (key == "plugin") return Field(key, val, e.plugin);
    if (key == "token") return Field(key, val, e.token);
    if (key == "opaque_id") return IdText(key, val, e.opaque_id);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, ExternalEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, ExternalEvent& e) -> Status {
    if (key == "schema") return Field(key, val, e.schema);
    if (key == "data") return Field(key, val, e.data);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, JsepBody& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, JsepBody& e) -> Status {
    if (key == "type") return Field(key, val, e.type);
    if (key == "sdp") return Field(key, val, e.sdp);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, JsepEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, JsepEvent& e) -> Status {
    if (key == "owner") return Field(key, val, e.owner);
    if (key == "jsep") return Field(key, val, e.jsep);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, WebRTCIceEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, WebRTCIceEvent& e) -> Status {
    if (key == "ice") return Field(key, val, e.ice);
    if (key == "stream_id") return Field(key, val, e.stream_id);
    if (key == "component_id") return Field(key, val, e.component_id);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, WebRTCLocalCandidateEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, WebRTCLocalCandidateEvent& e) -> Status {
    if (key == "local-candidate") return Field(key, val, e.local_candidate);
    if (key == "stream_id") return Field(key, val, e.stream_id);
    if (key == "component_id") return Field(key, val, e.component_id);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, WebRTCRemoteCandidateEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, WebRTCRemoteCandidateEvent& e) -> Status {
    if (key == "remote-candidate") return Field(key, val, e.remote_candidate);
    if (key == "stream_id") return Field(key, val, e.stream_id);
    if (key == "component_id") return Field(key, val, e.component_id);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, SelectedCandidate& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, SelectedCandidate& c) -> Status {
    if (key == "address") return Field(key, val, c.address);
    if (key == "port") return Field(key, val, c.port);
    if (key == "type") return Field(key, val, c.type);
    if (key == "transport") return Field(key, val, c.transport);
    if (key == "family") return Field(key, val, c.family);
    return Ok();
  });
}

namespace {
struct CandidatePair {
  SelectedCandidate* local;
  SelectedCandidate* remote;
};
Status ReadJson(JsonValue& v, CandidatePair& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, CandidatePair& p) -> Status {
    if (key == "local") return Field(key, val, *p.local);
    if (key == "remote") return Field(key, val, *p.remote);
    return Ok();
  });
}
}  // namespace

Status ReadJson(JsonValue& v, WebRTCSelectedPairEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, WebRTCSelectedPairEvent& e) -> Status {
    if (key == "stream_id") return Field(key, val, e.stream_id);
    if (key == "component_id") return Field(key, val, e.component_id);
    if (key == "selected-pair") return Field(key, val, e.selected_pair);
    if (key == "candidates") {
      CandidatePair pair{&e.local, &e.remote};
      return Field(key, val, pair);
    }
    return Ok();
  });
}

Status ReadJson(JsonValue& v, WebRTCDtlsEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, WebRTCDtlsEvent& e) -> Status {
    if (key == "dtls") return Field(key, val, e.dtls);
    if (key == "stream_id") return Field(key, val, e.stream_id);
    if (key == "component_id") return Field(key, val, e.component_id);
    if (key == "retransmissions") return Field(key, val, e.retransmissions);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, WebRTCPeerConnectionEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, WebRTCPeerConnectionEvent& e) -> Status {
    if (key == "connection") return Field(key, val, e.connection);
    if (key == "reason") return Field(key, val, e.reason);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, MediaStateEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, MediaStateEvent& e) -> Status {
    if (key == "media") return Field(key, val, e.media);
    if (key == "mid") return Field(key, val, e.mid);
    if (key == "substream") return Field(key, val, e.substream);
    if (key == "receiving") return Field(key, val, e.receiving);
    if (key == "seconds") return Field(key, val, e.seconds);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, MediaSlowLinkEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, MediaSlowLinkEvent& e) -> Status {
    if (key == "media") return Field(key, val, e.media);
    if (key == "mid") return Field(key, val, e.mid);
    if (key == "slow_link") return Field(key, val, e.slow_link);
    if (key == "lost_lastsec") return Field(key, val, e.lost_lastsec);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, RttValues& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, RttValues& r) -> Status {
    if (key == "ntp") return Field(key, val, r.ntp);
    if (key == "lsr") return Field(key, val, r.lsr);
    if (key == "dlsr") return Field(key, val, r.dlsr);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, MediaStatsEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, MediaStatsEvent& e) -> Status {
    if (key == "mid") return Field(key, val, e.mid);
    if (key == "mindex") return Field(key, val, e.mindex);
    if (key == "media") return Field(key, val, e.media);
    if (key == "codec") return Field(key, val, e.codec);
    if (key == "base") return Field(key, val, e.base);
    if (key == "lost") return Field(key, val, e.lost);
    if (key == "lost-by-remote") return Field(key, val, e.lost_by_remote);
    if (key == "jitter-local") return Field(key, val, e.jitter_local);
    if (key == "jitter-remote") return Field(key, val, e.jitter_remote);
    if (key == "in-link-quality") return Field(key, val, e.in_link_quality);
    if (key == "in-media-link-quality") return Field(key, val, e.in_media_link_quality);
    if (key == "out-link-quality") return Field(key, val, e.out_link_quality);
    if (key == "out-media-link-quality") return Field(key, val, e.out_media_link_quality);
    if (key == "bytes-received-lastsec") return Field(key, val, e.bytes_received_lastsec);
    if (key == "bytes-sent-lastsec") return Field(key, val, e.bytes_sent_lastsec);
    if (key == "nacks-received") return Field(key, val, e.nacks_received);
    if (key == "nacks-sent") return Field(key, val, e.nacks_sent);
    if (key == "retransmissions-received") return Field(key, val, e.retransmissions_received);
    if (key == "rtt") return Field(key, val, e.rtt);
    if (key == "rtt-values") return Field(key, val, e.rtt_values);
    if (key == "packets-received") return Field(key, val, e.packets_received);
    if (key == "packets-sent") return Field(key, val, e.packets_sent);
    if (key == "bytes-received") return Field(key, val, e.bytes_received);
    if (key == "bytes-sent") return Field(key, val, e.bytes_sent);
    if (key == "remb-bitrate") return Field(key, val, e.remb_bitrate);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, PluginEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, PluginEvent& e) -> Status {
    if (key == "plugin") return Field(key, val, e.plugin);
    if (key == "data") return Field(key, val, e.data);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, TransportData& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, TransportData& d) -> Status {
    if (key == "event") return Field(key, val, d.event);
    if (key == "admin_api") return Field(key, val, d.admin_api);
    if (key == "ip") return Field(key, val, d.ip);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, TransportEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, TransportEvent& e) -> Status {
    if (key == "transport") return Field(key, val, e.transport);
    if (key == "id") return IdText(key, val, e.id);
    if (key == "data") return Field(key, val, e.data);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, StatusUpdate& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, StatusUpdate& u) -> Status {
    if (key == "sessions") return Field(key, val, u.sessions);
    if (key == "handles") return Field(key, val, u.handles);
    if (key == "peerconnections") return Field(key, val, u.peerconnections);
    if (key == "stats-period") return Field(key, val, u.stats_period);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, CoreStatusEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, CoreStatusEvent& e) -> Status {
    if (key == "status") return Field(key, val, e.status);
    if (key == "info") return Field(key, val, e.info);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, CoreShutdownEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, CoreShutdownEvent& e) -> Status {
    if (key == "status") return Field(key, val, e.status);
    if (key == "signum") return Field(key, val, e.signum);
    return Ok();
  });
}

Result<std::vector<JanusEvent>> DecodeEvents(std::string_view message) {
  std::vector<JanusEvent> events;
  if (!message.empty() && message.front() == '[') {
    if (auto st = api::DecodeJson(message, events); !st) return st.error();
    return events;
  }
  JanusEvent& event = events.emplace_back();
  if (auto st = api::DecodeJson(message, event); !st) return st.error();
  return events;
}

namespace {

template <typename T>
Result<EventBody> Body(const JanusEvent& event) {
  // The body must be an object (an absent or null one decodes nothing).
  std::string_view raw = event.event.view();
  if (raw.empty() || raw == "null") return Error("event has no body", api::kJsonErrorKind);
  if (raw.front() != '{') return Error("event body is no object", api::kJsonErrorKind);
  T body{};
  if (auto st = api::DecodeJson(event.event, body); !st) return st.error();
  return EventBody(std::move(body));
}

Error Unsupported(int type) { return Error("unsupported event type " + std::to_string(type)); }

}  // namespace

Result<EventBody> DecodeEventBody(const JanusEvent& event) {
  switch (event.type) {
    case kEventTypeSession:
      return Body<SessionEvent>(event);
    case kEventTypeHandle:
      return Body<HandleEvent>(event);
    case kEventTypeExternal:
      return Body<ExternalEvent>(event);
    case kEventTypeJsep:
      return Body<JsepEvent>(event);
    case kEventTypeWebRTC:
      switch (event.subtype) {
        case kWebRTCIce:
          return Body<WebRTCIceEvent>(event);
        case kWebRTCLocalCandidate:
          return Body<WebRTCLocalCandidateEvent>(event);
        case kWebRTCRemoteCandidate:
          return Body<WebRTCRemoteCandidateEvent>(event);
        case kWebRTCSelectedPair:
          return Body<WebRTCSelectedPairEvent>(event);
        case kWebRTCDtls:
          return Body<WebRTCDtlsEvent>(event);
        case kWebRTCPeerConnection:
          return Body<WebRTCPeerConnectionEvent>(event);
        default:
          return Unsupported(event.type);
      }
    case kEventTypeMedia:
      switch (event.subtype) {
        case kMediaState:
          return Body<MediaStateEvent>(event);
        case kMediaSlowLink:
          return Body<MediaSlowLinkEvent>(event);
        case kMediaStats:
          return Body<MediaStatsEvent>(event);
        default:
          return Unsupported(event.type);
      }
    case kEventTypePlugin:
      return Body<PluginEvent>(event);
    case kEventTypeTransport:
      return Body<TransportEvent>(event);
    case kEventTypeCore:
      switch (event.subtype) {
        case kCoreStatus: {
          auto body = Body<CoreStatusEvent>(event);
          if (!body) return body;
          auto& status = std::get<CoreStatusEvent>(*body);
          if (status.status == "update" && !status.info.empty()) {
            StatusUpdate update;
            if (auto st = api::DecodeJson(status.info, update); !st) return InKey("info", st.error());
            status.update = update;
          }
          return body;
        }
        case kCoreShutdown:
          return Body<CoreShutdownEvent>(event);
        default:
          return Unsupported(event.type);
      }
    default:
      return Unsupported(event.type);
  }
}

std::string EventText(const JanusEvent& event) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("emitter");
  w.String(event.emitter);
  w.Key("type");
  w.Int(event.type);
  if (event.subtype != 0) {
    w.Key("subtype");
    w.Int(event.subtype);
  }
  w.Key("timestamp");
  w.Uint(event.timestamp);
  if (event.session_id != 0) {
    w.Key("session_id");
    w.Uint(event.session_id);
  }
  if (event.handle_id != 0) {
    w.Key("handle_id");
    w.Uint(event.handle_id);
  }
  if (event.opaque_id != 0) {
    w.Key("opaque_id");
    w.Uint(event.opaque_id);
  }
  w.Key("event");
  w.Raw(event.event.view());
  w.EndObject();
  return out;
}

// ---------------------------------------------------------------------------
// Processing.

uint64_t ValueCounter::Update(const std::string& media, uint64_t value) {
  auto [it, inserted] = values_.try_emplace(media, 0);
  const uint64_t previous = it->second;
  if (value == previous) return 0;
  if (value > previous) {
    it->second = value;
    return value - previous;
  }
  // The reporting counter started over (or wrapped): everything up to its
  // end and the new total count as the increase; later reports compare
  // with the new total.
  it->second = value;
  return (std::numeric_limits<uint64_t>::max() - previous) + value;
}

EventsProcessor::EventsProcessor(std::shared_ptr<EventHandler> handler, std::string remote)
    : handler_(std::move(handler)), remote_(std::move(remote)) {}

Status EventsProcessor::Process(const JanusEvent& event) {
  auto decoded = DecodeEventBody(event);
  if (!decoded) return decoded.error();
  const auto& m = GetJanusMetrics();
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, HandleEvent>) {
          if (body.name == "attached") {
            supportsHandles_ = true;
          } else if (body.name == "detached") {
            handleStats_.erase(event.handle_id);
          }
        } else if constexpr (std::is_same_v<T, WebRTCSelectedPairEvent>) {
          for (const auto& [origin, c] : {std::pair<const char*, const SelectedCandidate*>{"local", &body.local},
                                          std::pair<const char*, const SelectedCandidate*>{"remote", &body.remote}}) {
            const std::string family = "ipv" + std::to_string(c->family);
            m.selectedCandidate->WithLabelValues(origin, c->type, c->transport, family)->Inc();
          }
        } else if constexpr (std::is_same_v<T, WebRTCPeerConnectionEvent>) {
          m.peerConnectionState->WithLabelValues(body.connection, body.reason)->Inc();
        } else if constexpr (std::is_same_v<T, WebRTCIceEvent>) {
          m.iceState->WithLabelValues(body.ice)->Inc();
        } else if constexpr (std::is_same_v<T, WebRTCDtlsEvent>) {
          m.dtlsState->WithLabelValues(body.dtls)->Inc();
        } else if constexpr (std::is_same_v<T, MediaSlowLinkEvent>) {
          m.slowLink->WithLabelValues(body.media, body.slow_link == "uplink" ? "outgoing" : "incoming")->Inc();
        } else if constexpr (std::is_same_v<T, MediaStatsEvent>) {
          processMediaStats(event, body);
        }
      },
      *decoded);
  return Ok();
}

void EventsProcessor::processMediaStats(const JanusEvent& event, const MediaStatsEvent& stats) {
  const auto& m = GetJanusMetrics();
  const std::string& media = stats.media;
  if (stats.rtt != 0) m.mediaRtt->WithLabelValues(media)->Observe(stats.rtt);
  if (stats.jitter_local != 0) m.mediaJitter->WithLabelValues(media, "local")->Observe(stats.jitter_local);
  if (stats.jitter_remote != 0) m.mediaJitter->WithLabelValues(media, "remote")->Observe(stats.jitter_remote);

  if (supportsHandles_ && event.handle_id != 0) {
    HandleStats& h = handleStats_[event.handle_id];
    if (!stats.codec.empty()) {
      auto [it, inserted] = h.codecs.try_emplace(media, stats.codec);
      if (inserted || it->second != stats.codec) {
        it->second = stats.codec;
        m.mediaCodecs->WithLabelValues(media, stats.codec)->Inc();
      }
    }
    auto add = [](const std::shared_ptr<metrics::CounterVec>& vec, std::string_view a, std::string_view b,
                  uint64_t increase) {
      if (increase > 0) vec->WithLabelValues(a, b)->Add(static_cast<double>(increase));
    };
    add(m.mediaBytes, media, "incoming", h.bytesReceived.Update(media, stats.bytes_received));
    add(m.mediaBytes, media, "outgoing", h.bytesSent.Update(media, stats.bytes_sent));
    if (stats.nacks_received != 0) {
      add(m.mediaNacks, media, "incoming", h.nacksReceived.Update(media, stats.nacks_received));
    }
    if (stats.nacks_sent != 0) add(m.mediaNacks, media, "outgoing", h.nacksSent.Update(media, stats.nacks_sent));
    if (stats.retransmissions_received != 0) {
      const uint64_t increase = h.retransmissionsReceived.Update(media, stats.retransmissions_received);
      if (increase > 0) m.mediaRetransmissions->WithLabelValues(media)->Add(static_cast<double>(increase));
    }
    if (stats.lost > 0) {
      add(m.mediaLost, media, "local", h.lostLocal.Update(media, static_cast<uint64_t>(stats.lost)));
    }
    if (stats.lost_by_remote > 0) {
      add(m.mediaLost, media, "remote", h.lostRemote.Update(media, static_cast<uint64_t>(stats.lost_by_remote)));
    }
  }

  if (handler_) {
    handler_->UpdateBandwidth(event.handle_id, media, api::BandwidthFromBits(uint64_t{stats.bytes_sent_lastsec} * 8),
                              api::BandwidthFromBits(uint64_t{stats.bytes_received_lastsec} * 8));
  }
}

// ---------------------------------------------------------------------------
// The connection.

namespace {

// Errors of one connection are logged once per kind; the rest are counted
// and summed up when the connection ends. At most this many kinds are kept.
constexpr size_t kMaxLoggedKinds = 64;
// How much of an undecodable message a log line shows.
constexpr size_t kMaxLoggedMessage = 256;
constexpr uint16_t kClosePolicyViolation = 1008;

std::string Shorten(std::string_view text) {
  if (text.size() <= kMaxLoggedMessage) return std::string(text);
  return std::string(text.substr(0, kMaxLoggedMessage)) + "...";
}

class EventsConnection final : public std::enable_shared_from_this<EventsConnection> {
 public:
  EventsConnection(const Context& ctx, std::shared_ptr<EventHandler> handler, std::string remote,
                   std::string agent, const ws::ConnectionOptions& options)
      : ctx_(ctx),
        remote_(std::move(remote)),
        agent_(std::move(agent)),
        processor_(std::move(handler), remote_),
        core_(this, options) {}

  void Attach(client::UpgradedWebSocket upgraded) {
    auto strand = async::SerialExecutor(upgraded.stream.get_executor());
    core_.Attach(std::move(upgraded.stream), std::move(strand),
                 upgraded.response.empty() ? nullptr : ws::Message::Raw(std::move(upgraded.response)));
  }

  // Start begins serving; with a refusal the close frame goes out at once.
  void Start(std::optional<std::pair<uint16_t, std::string>> refusal) {
    asio::post(core_.Strand(), [self = shared_from_this(), refusal = std::move(refusal)]() mutable {
      self->core_.Start();
      if (refusal) self->core_.Close(refusal->first, std::move(refusal->second));
    });
  }

  void Close(uint16_t code) { core_.Close(code); }
  const std::shared_ptr<OneShotEvent>& Finished() const { return finished_; }

  ws::Connection<EventsConnection>& core() { return core_; }

 private:
  friend class ws::Connection<EventsConnection>;

  log::Logger& logger() const { return ctx_.Logger(); }

  // logOnce is true the first time a kind of trouble is seen.
  bool logOnce(const std::string& kind) {
    if (logged_.count(kind) > 0 || logged_.size() >= kMaxLoggedKinds) return false;
    logged_.insert(kind);
    return true;
  }

  bool wsText(std::string&& message) {
    ASSERT_OWNER(core_.Strand());
    if (message.empty()) {
      LOGF(logger(), "Received empty message from %s", remote_.c_str());
      core_.Close(ws::kCloseInvalidPayload, "empty message");
      return true;
    }
    auto events = DecodeEvents(message);
    if (!events) {
      LOGF(logger(), "Error decoding message %s from %s: %s", Shorten(message).c_str(), remote_.c_str(),
           events.error().c_str());
      core_.Close(ws::kCloseInvalidPayload, "invalid message");
      return true;
    }
    for (const JanusEvent& event : *events) {
      ++processed_;
      if (auto st = processor_.Process(event); !st) {
        ++skipped_;
        if (logOnce("event " + std::to_string(event.type) + "/" + std::to_string(event.subtype))) {
          LOGF(logger(), "Error decoding event %s (%s)", Shorten(EventText(event)).c_str(), st.error().c_str());
        }
      }
    }
    return true;
  }

  bool wsBinary(std::string&&) {
    ++skipped_;
    if (logOnce("binary")) LOGF(logger(), "Unsupported message type %d from %s", 2, remote_.c_str());
    return true;
  }

  void wsPing(std::string_view) {}
  void wsPong(std::string_view) {}

  void wsPeerClosed(uint16_t code, std::string_view reason) {
    if (code == ws::kCloseNormal || code == ws::kCloseGoingAway || code == ws::kCloseNoStatus) return;
    LOGF(logger(), "Error reading from %s: websocket: close %u %s", remote_.c_str(), static_cast<unsigned>(code),
         std::string(reason).c_str());
  }

  void wsReadError(std::string_view what) {
    LOGF(logger(), "Error reading from %s: %s", remote_.c_str(), std::string(what).c_str());
  }

  void wsWriteFailed(const ws::Message& head, std::string_view reason) {
    if (head.Opcode() == ws::Opcode::kPing) {
      LOGF(logger(), "Could not send ping to %s: %s", remote_.c_str(), std::string(reason).c_str());
    } else {
      LOGF(logger(), "Could not write to %s: %s", remote_.c_str(), std::string(reason).c_str());
    }
  }

  void wsQueueFull(size_t frames, size_t bytes) {
    LOGF(logger(), "Janus events connection from %s does not read (%zu frames, %zu bytes waiting)", remote_.c_str(),
         frames, bytes);
  }

  void wsWritten(const ws::Message&) {}
  bool wsBusy() const { return false; }

  void wsFinished(std::vector<ws::MessagePtr>) {
    LOGF(logger(), "Janus events connection from %s (%s) ended after %llu events, %llu skipped", remote_.c_str(),
         agent_.c_str(), static_cast<unsigned long long>(processed_), static_cast<unsigned long long>(skipped_));
    finished_->Set();
  }

  const Context ctx_;
  const std::string remote_;
  const std::string agent_;
  const std::shared_ptr<OneShotEvent> finished_ = std::make_shared<OneShotEvent>();
  // Loop-only.
  EventsProcessor processor_;
  std::set<std::string> logged_;
  uint64_t processed_ = 0;
  uint64_t skipped_ = 0;
  ws::Connection<EventsConnection> core_;
};

}  // namespace

asio::awaitable<void> RunEventsHandler(Context ctx, std::shared_ptr<Sfu> sfu, client::UpgradedWebSocket connection,
                                       std::string address, std::string userAgent) {
  std::optional<std::pair<uint16_t, std::string>> refusal;
  auto handler = std::dynamic_pointer_cast<EventHandler>(sfu);
  if (!sfu) {
    refusal.emplace(ws::kCloseInternalError, "no mcu configured");
  } else if (!handler) {
    refusal.emplace(ws::kCloseInternalError, "mcu does not support events");
  } else if (!container::IsLoopbackIP(address) && !container::IsPrivateIP(address)) {
    refusal.emplace(kClosePolicyViolation, "only loopback and private connections allowed");
  }

  ws::ConnectionOptions options;
  options.role = ws::Role::kServer;
  options.maxMessageSize = kMaxEventsMessageSize;
  options.pingPeriod = std::chrono::seconds(54);
  options.pongWait = std::chrono::seconds(60);
  options.writeWait = refusal ? std::chrono::seconds(1) : std::chrono::seconds(10);
  // Only pings, pongs and the close frame are written.
  options.maxQueuedOutgoing = 8;
  options.maxQueuedOutgoingBytes = 4096;
  auto conn = std::make_shared<EventsConnection>(ctx, refusal ? nullptr : std::move(handler), address, userAgent,
                                                 options);
  conn->Attach(std::move(connection));
  if (refusal) {
    LOGF(ctx.Logger(), "Refusing Janus events from %s: %s", address.c_str(), refusal->second.c_str());
    conn->Start(std::move(refusal));
    co_return;
  }
  LOGF(ctx.Logger(), "Processing Janus events from %s", address.c_str());
  conn->Start(std::nullopt);
  auto finished = conn->Finished();
  co_await async::WaitAny({finished, ctx.DoneEvent().shared_from_this()});
  if (!finished->IsSet()) conn->Close(ws::kCloseGoingAway);
}

}  // namespace signaling::sfu::janus
