/*
 * Turns the JSON text of Janus events into typed records, in two steps. DecodeEvents reads the
 * envelopes of one message and keeps each body as raw text; DecodeEventBody then picks the record
 * from the envelope's type and subtype and decodes that text. Both end in the ReadJson overloads,
 * where Object walks the keys and Field reads a matching value, calling ReadJson again for nested
 * records. Unknown keys are skipped and missing ones leave the defaults, but a value that can't be
 * read fails the whole decode. EventText goes the other way and writes an envelope as JSON.
 */
#include "sfu/janus/event_records.h"

#include <charconv>
#include <utility>

namespace signaling::sfu::janus {

using api::JsonValue;
using api::JsonWriter;
using api::ReadJson;

// ---------------------------------------------------------------------------
// Decoding.

namespace {

// Puts the key in front of an inner error and keeps the result a JSON error. Field does this at
// each level, so a bad value in a nested record names the keys from the outside in, such as "jsep"
// and then "sdp".
Error InKey(std::string_view key, const Error& cause) {
  return Error::Wrap("key \"" + std::string(key) + "\": ", cause, api::kJsonErrorKind);
}

// Reads one value into a member and names the key on failure. The records' ReadJson overloads are
// declared further down, so they are found at instantiation through the namespace of the record's
// type. An overload has to stay in the same namespace as its record, or this call no longer finds
// it.
template <typename T>
Status Field(std::string_view key, JsonValue& v, T& out) {
  if (auto st = ReadJson(v, out); !st) return InKey(key, st.error());
  return Ok();
}

// Ids that Janus writes as strings or as numbers, kept as text.
Status IdText(std::string_view key, JsonValue& v, std::string& out) {
  simdjson::ondemand::json_type type;
  // type() looks at the value without consuming it. An on-demand value can be read just once, so
  // the branches below depend on that.
  if (auto ec = v.type().get(type)) return api::JsonError(ec, key);
  if (type == simdjson::ondemand::json_type::number) {
    // The number is copied as written and doesn't pass through an integer or a double, so a long
    // id loses no digits.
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
  // Whatever is no string goes to the plain integer reader, so a wrong kind such as an object is
  // that reader's error. A string that merely holds no number is not an error.
  if (type != simdjson::ondemand::json_type::string) return Field(key, v, out);
  std::string text;
  if (auto st = Field(key, v, text); !st) return st;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed. from_chars stops at the first character it can't use, so "123abc" gives
  // 123 with end short of the text and must become 0. An empty text, "-1" or
  // "18446744073709551616" sets ec instead. The result 0 means no id.
  out = (ec == std::errc() && end == text.data() + text.size()) ? value : 0;
  return Ok();
}

// Ties a record to the field walk. The callbacks below need no captures, as the record comes in as
// an argument, and they return Ok() for a key they don't know, so new keys in the feed don't break
// decoding.
template <typename T, typename Fn>
Status Object(JsonValue& v, T& out, Fn&& fn) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status { return fn(key, val, out); });
}

}  // namespace

// The body stays raw here because its record depends on type and subtype, and a JSON object may
// list those after event. Key order thus makes no difference.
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
      // A text that is no whole decimal number gives 0 and no error: "7f" stops at the f, and "-3"
      // is not accepted for an unsigned type. OpaqueId differs in that it leaves a JSON number to
      // the integer reader.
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
    // Unlike the envelope's opaque_id, this one stays text, so a mark that isn't a number survives
    // here while the envelope turns it into 0.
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
    // Keys must match exactly, and the feed mixes styles within one object: local-candidate has a
    // hyphen, stream_id an underscore. A key spelled the other way here would be skipped without
    // an error and leave the member at its default.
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
    // The number is kept as it comes. EventsProcessor makes a metric label of it: 4 becomes
    // "ipv4", and a missing key, which leaves 0, becomes "ipv0".
    if (key == "family") return Field(key, val, c.family);
    return Ok();
  });
}

namespace {
// Points at the two candidates of a WebRTCSelectedPairEvent without owning them, so that the
// nested candidates object can be read straight into the event's flat members. Both pointers must
// be set first, as ReadJson dereferences them without a test.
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
      // pair can be a local because Field finishes reading before it returns. The values land in
      // e, and a side missing from the JSON keeps its defaults.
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
    // Optional, so that substream 0 can be told from a report that names none.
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

// A missing key and a key with the value 0 look the same afterwards, as both leave 0 in the plain
// integers. EventsProcessor builds on that and takes 0 in rtt, jitter, nacks, retransmissions and
// losses as nothing to report.
Status ReadJson(JsonValue& v, MediaStatsEvent& out) {
  return Object(v, out, [](std::string_view key, JsonValue& val, MediaStatsEvent& e) -> Status {
    if (key == "mid") return Field(key, val, e.mid);
    if (key == "mindex") return Field(key, val, e.mindex);
    if (key == "media") return Field(key, val, e.media);
    if (key == "codec") return Field(key, val, e.codec);
    if (key == "base") return Field(key, val, e.base);
    // Signed, unlike the packet and byte counts: RTCP's cumulative loss can drop below zero when
    // duplicates arrive, and an unsigned member could not hold that.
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
    // The layout of data depends on the plugin, so it stays raw and no plugin's format is needed
    // here.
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
    // info can't be decoded yet: its layout depends on status, which may come after it in the
    // object. DecodeEventBody does that once the whole record is read, and fills update.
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
    // The array succeeds or fails as a whole: one envelope that can't be read fails the message,
    // and those before it are dropped with the vector.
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
  // The test for an empty view has to come before this one, since front() on an empty view is
  // undefined. Arrays, strings and numbers are turned away here.
  if (raw.front() != '{') return Error("event body is no object", api::kJsonErrorKind);
  T body{};
  if (auto st = api::DecodeJson(event.event, body); !st) return st.error();
  return EventBody(std::move(body));
}

// Names the type but not the subtype: a WebRTC event of subtype 9 gives "unsupported event type
// 16".
Error Unsupported(int type) { return Error("unsupported event type " + std::to_string(type)); }

}  // namespace

// The type values are single bits but are compared whole, so a sum such as 48 (16 + 32) is
// unsupported. The subtype counts for the WebRTC, media and core types and is ignored for the
// others. A new record needs a case here, a ReadJson overload and a place in EventBody.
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
          // status refers into body, so setting update below changes the returned result. The get
          // can't throw, as Body<CoreStatusEvent> puts no other type in the variant.
          auto& status = std::get<CoreStatusEvent>(*body);
          if (status.status == "update" && !status.info.empty()) {
            StatusUpdate update;
            // A bad info fails the whole event, even though the outer record was read. The key is
            // added by hand because no Field call is involved.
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

// Writes the envelope from its decoded members, so keys that the decoder skipped don't come back.
// Ids and subtype are left out at 0, their value when the key was missing. An opaque_id that came
// as a string is written as a number.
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
  // The body is already JSON text, so it goes in as it stands; String would quote and escape it.
  w.Raw(event.event.view());
  w.EndObject();
  return out;
}

}  // namespace signaling::sfu::janus
