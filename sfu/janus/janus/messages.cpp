/*
 * Turns the JSON text of a Janus message into a Message, and a Request into JSON text.
 * DecodeMessage goes over the text twice: the first pass fills an Envelope and settles the kind,
 * the second reads the members that belong to that kind, into an InfoMsg for server_info and
 * through KindFields otherwise. The record readers walk an object key by key and return Ok() for a
 * key they do not know, which is how unknown keys are skipped; absent members keep their defaults.
 * A value that fails to read ends the decoding with an error that names its key.
 */
#include "sfu/janus/janus/messages.h"

#include <array>
#include <utility>

namespace signaling::janus {

using api::JsonValue;
using api::JsonWriter;
using api::ReadJson;
using api::WriteJson;

namespace {

// One table serves both directions, so names and kinds must each be unique here: the lookups
// return the first match. Keep the count in step with the entries; 13 with twelve entries would
// still compile and add a pair of an empty name and kError, the first enumerator.
constexpr std::array<std::pair<std::string_view, MessageKind>, 12> kKinds{{
    {"error", MessageKind::kError},
    {"success", MessageKind::kSuccess},
    {"detached", MessageKind::kDetached},
    {"server_info", MessageKind::kServerInfo},
    {"ack", MessageKind::kAck},
    {"event", MessageKind::kEvent},
    {"webrtcup", MessageKind::kWebrtcUp},
    {"media", MessageKind::kMedia},
    {"hangup", MessageKind::kHangup},
    {"slowlink", MessageKind::kSlowLink},
    {"timeout", MessageKind::kTimeout},
    {"trickle", MessageKind::kTrickle},
}};

// Nested reads each put their own prefix in front, so the outermost key comes first: a bad code
// inside "error" gives key "error": key "code": and then the cause.
Error InKey(std::string_view key, const Error& cause) {
  return Error::Wrap("key \"" + std::string(key) + "\": ", cause, api::kJsonErrorKind);
}

// Field reads one value and names the key in the error of a wrong type.
template <typename T>
Status Field(std::string_view key, JsonValue& v, T& out) {
  if (auto st = ReadJson(v, out); !st) return InKey(key, st.error());
  return Ok();
}

// RawObject keeps a JSON object as its exact bytes; other types fail.
Status RawObject(std::string_view key, JsonValue& v, RawJson& out) {
  simdjson::ondemand::json_type type;
  // Asking for the type does not consume the value, so Field can still read it afterwards.
  if (auto ec = v.type().get(type)) return api::JsonError(ec, key);
  if (type != simdjson::ondemand::json_type::object) {
    return api::JsonError("json: key \"" + std::string(key) + "\": not an object");
  }
  return Field(key, v, out);
}

// The entry is created before its value is read, so a failed read leaves a default PluginInfo in
// the map. DecodeMessage drops the whole InfoMsg in that case.
Status ReadPluginMap(JsonValue& v, std::map<std::string, PluginInfo>& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    return Field(key, val, out[std::string(key)]);
  });
}

// Absent keys leave an empty string or 0, so a missing "janus" and an empty one look the same to
// DecodeMessage.
struct Envelope {
  std::string janus;
  std::string transaction;
  uint64_t session_id = 0;
  uint64_t sender = 0;
};

// These four keys are type-checked whatever the kind: an ack with a numeric transaction fails
// here.
Status ReadEnvelope(JsonValue& v, Envelope& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    if (key == "janus") return Field(key, val, out.janus);
    if (key == "transaction") return Field(key, val, out.transaction);
    if (key == "session_id") return Field(key, val, out.session_id);
    if (key == "sender") return Field(key, val, out.sender);
    return Ok();
  });
}

struct SuccessData {
  uint64_t id = 0;
};

// SuccessData has no ReadJson overload, so the caller cannot go through Field and adds the key to
// the error itself.
Status ReadSuccessData(JsonValue& v, SuccessData& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    if (key == "id") return Field(key, val, out.id);
    return Ok();
  });
}

// KindFields reads what the message's kind carries beyond the envelope.
struct KindFields {
  // Borrowed, not owned. m.kind must be set before the read starts, since ReadKindFields selects
  // by it.
  Message& m;
};

Status ReadKindFields(JsonValue& v, KindFields& target) {
  Message& m = target.m;
  // For the kinds left out (media, slowlink, ack, detached, server_info) session_id and sender
  // simply stay as DecodeMessage copied them from the envelope.
  const bool ids = m.kind == MessageKind::kError || m.kind == MessageKind::kSuccess ||
                   m.kind == MessageKind::kEvent || m.kind == MessageKind::kWebrtcUp ||
                   m.kind == MessageKind::kHangup || m.kind == MessageKind::kTimeout ||
                   m.kind == MessageKind::kTrickle;
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    // The envelope's keys were checked already; they are read again for
    // the kinds that carry them.
    if (key == "session_id") return ids ? Field(key, val, m.session_id) : Ok();
    if (key == "sender") return ids && m.kind != MessageKind::kTimeout ? Field(key, val, m.sender) : Ok();
    // A key counts only under its own kind: "reason" must be a string in a hangup, while a
    // webrtcup may hold an object there and still decode.
    switch (m.kind) {
      case MessageKind::kError:
        if (key == "error") return Field(key, val, m.error);
        break;
      case MessageKind::kSuccess:
        if (key == "data") {
          SuccessData data;
          if (auto st = ReadSuccessData(val, data); !st) return InKey(key, st.error());
          m.data_id = data.id;
          return Ok();
        }
        // emplace() starts from a fresh PluginData, so the optional has a value once the key is
        // present, even for an empty object.
        if (key == "plugindata") return Field(key, val, m.plugindata.emplace());
        break;
      case MessageKind::kEvent:
        if (key == "plugindata") return Field(key, val, m.plugindata.emplace());
        if (key == "jsep") return RawObject(key, val, m.jsep);
        break;
      case MessageKind::kMedia:
        if (key == "type") return Field(key, val, m.type);
        if (key == "receiving") return Field(key, val, m.receiving);
        break;
      case MessageKind::kHangup:
        if (key == "reason") return Field(key, val, m.reason);
        break;
      case MessageKind::kSlowLink:
        if (key == "uplink") return Field(key, val, m.uplink);
        if (key == "lost") return Field(key, val, m.lost);
        break;
      case MessageKind::kTrickle:
        if (key == "candidate") return Field(key, val, m.candidate);
        break;
      // Listed instead of covered by a default, so a compiler that checks switches over enums can
      // point out a new kind. DecodeMessage returns before this pass for kServerInfo.
      case MessageKind::kServerInfo:
      case MessageKind::kDetached:
      case MessageKind::kAck:
      case MessageKind::kWebrtcUp:
      case MessageKind::kTimeout:
        break;
    }
    return Ok();
  });
}

// api::DecodeJson is handed these two types from the unnamed namespace, so their overloads sit
// beside them, where argument-dependent lookup finds them.
Status ReadJson(JsonValue& v, KindFields& target) { return ReadKindFields(v, target); }
Status ReadJson(JsonValue& v, Envelope& out) { return ReadEnvelope(v, out); }

}  // namespace

std::optional<MessageKind> KindFromName(std::string_view name) {
  for (const auto& [n, kind] : kKinds) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

// The view points into string literals, so it stays valid for the whole run.
std::string_view KindName(MessageKind kind) {
  for (const auto& [n, k] : kKinds) {
    if (k == kind) return n;
  }
  return "unknown";
}

Status ReadJson(JsonValue& v, PluginInfo& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    if (key == "name") return Field(key, val, out.name);
    if (key == "author") return Field(key, val, out.author);
    if (key == "description") return Field(key, val, out.description);
    if (key == "version") return Field(key, val, out.version);
    if (key == "version_string") return Field(key, val, out.version_string);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, InfoDependencies& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    if (key == "glib2") return Field(key, val, out.glib2);
    if (key == "jansson") return Field(key, val, out.jansson);
    if (key == "libnice") return Field(key, val, out.libnice);
    if (key == "libsrtp") return Field(key, val, out.libsrtp);
    if (key == "libcurl") return Field(key, val, out.libcurl);
    if (key == "crypto") return Field(key, val, out.crypto);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, InfoMsg& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    if (key == "name") return Field(key, val, out.name);
    if (key == "version") return Field(key, val, out.version);
    if (key == "version_string") return Field(key, val, out.version_string);
    if (key == "author") return Field(key, val, out.author);
    if (key == "data_channels") return Field(key, val, out.data_channels);
    if (key == "event_handlers") return Field(key, val, out.event_handlers);
    if (key == "ipv6") return Field(key, val, out.ipv6);
    // This key and the next two are spelled with hyphens; with underscores they would be skipped
    // as unknown.
    if (key == "local-ip") return Field(key, val, out.local_ip);
    if (key == "ice-tcp") return Field(key, val, out.ice_tcp);
    if (key == "full-trickle") return Field(key, val, out.full_trickle);
    if (key == "transports" || key == "plugins" || key == "events") {
      // A reference, so the three keys share one path and each fills its own map directly.
      auto& map = key == "transports" ? out.transports : key == "plugins" ? out.plugins : out.events;
      if (auto st = ReadPluginMap(val, map); !st) return InKey(key, st.error());
      return Ok();
    }
    if (key == "dependencies") return Field(key, val, out.dependencies);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, ErrorInfo& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    if (key == "code") return Field(key, val, out.code);
    if (key == "reason") return Field(key, val, out.reason);
    return Ok();
  });
}

Status ReadJson(JsonValue& v, PluginData& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    if (key == "plugin") return Field(key, val, out.plugin);
    if (key == "data") return RawObject(key, val, out.data);
    return Ok();
  });
}

// A closing candidate may hold just "completed"; the other fields then stay empty or 0.
Status ReadJson(JsonValue& v, TrickleCandidate& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    if (key == "sdpMid") return Field(key, val, out.sdpMid);
    if (key == "sdpMLineIndex") return Field(key, val, out.sdpMLineIndex);
    if (key == "candidate") return Field(key, val, out.candidate);
    if (key == "completed") return Field(key, val, out.completed);
    return Ok();
  });
}

// The first three keys are written even when empty or 0, so the output does not show whether they
// were present in the input.
void WriteJson(JsonWriter& w, const TrickleCandidate& c) {
  w.BeginObject();
  w.Key("sdpMid");
  w.String(c.sdpMid);
  w.Key("sdpMLineIndex");
  w.Int(c.sdpMLineIndex);
  w.Key("candidate");
  w.String(c.candidate);
  if (c.completed) {
    w.Key("completed");
    w.Bool(true);
  }
  w.EndObject();
}

// Two passes let "janus" stand anywhere in the object: members placed before it cannot be
// interpreted until the kind is known.
Result<Message> DecodeMessage(std::string_view data) {
  Envelope envelope;
  if (auto st = api::DecodeJson(data, envelope); !st) return st.error();
  if (envelope.janus.empty()) return Error("message without \"janus\" kind", kErrUnknownKind);
  auto kind = KindFromName(envelope.janus);
  if (!kind) return Error("unknown message kind \"" + envelope.janus + "\"", kErrUnknownKind);
  Message m;
  m.kind = *kind;
  m.janus = std::move(envelope.janus);
  m.transaction = std::move(envelope.transaction);
  m.session_id = envelope.session_id;
  m.sender = envelope.sender;
  if (m.kind == MessageKind::kServerInfo) {
    // Filled while still mutable, then stored as a pointer to const, so copies of the Message
    // share one InfoMsg and cannot change it through that pointer.
    auto info = std::make_shared<InfoMsg>();
    if (auto st = api::DecodeJson(data, *info); !st) return st.error();
    m.info = std::move(info);
    return m;
  }
  KindFields fields{m};
  if (auto st = api::DecodeJson(data, fields); !st) return st.error();
  return m;
}

Error ErrorFromReply(const ErrorInfo& info) { return Error(info.reason, kErrJanus, info); }

// A reply that had no "code" gives 0 as well, because ErrorInfo starts at 0.
int64_t ErrorCode(const Error& err) {
  const ErrorInfo* info = AsErrorType<ErrorInfo>(err);
  return info != nullptr ? info->code : 0;
}

std::string EncodeRequest(const Request& request, uint64_t transaction) {
  std::string out;
  // Only a size hint: it leaves out the lengths of janus and plugin, and a longer request just
  // makes the string grow.
  out.reserve(96 + request.body.view().size() + request.jsep.view().size() + request.candidate.view().size());
  JsonWriter w(out);
  w.BeginObject();
  w.Key("janus");
  w.String(request.janus);
  w.Key("transaction");
  // Written as a decimal string, the type ReadEnvelope demands of a transaction.
  w.String(std::to_string(transaction));
  // 0 stands for "not set" in both ids, so a request cannot address session or handle 0.
  if (request.session_id != 0) {
    w.Key("session_id");
    w.Uint(request.session_id);
  }
  if (request.handle_id != 0) {
    w.Key("handle_id");
    w.Uint(request.handle_id);
  }
  if (!request.plugin.empty()) {
    w.Key("plugin");
    w.String(request.plugin);
  }
  if (!request.body.empty()) {
    w.Key("body");
    // Raw text goes in as it is, so body, like jsep and candidate below, must already be one
    // complete JSON value.
    w.Raw(request.body.view());
  }
  if (!request.jsep.empty()) {
    w.Key("jsep");
    w.Raw(request.jsep.view());
  }
  if (!request.candidate.empty()) {
    w.Key("candidate");
    w.Raw(request.candidate.view());
  }
  w.EndObject();
  return out;
}

}  // namespace signaling::janus
