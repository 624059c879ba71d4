/*
 * Translates the messages exchanged with a backend between structs and JSON. Each message has a
 * writer that emits its keys in a fixed order and a reader that matches keys one by one. Requests
 * and responses are envelopes: a type string and optional bodies, each under its own key. The
 * builder functions set the type and create the matching body together. Readers accept unknown
 * keys and don't touch fields whose key is absent, so pass them a fresh struct.
 */
#include "backend/api.h"

namespace signaling::backend {

using api::ForEachField;
using api::JsonValue;
using api::JsonWriter;

namespace {
// Writes the key even for an empty value, for fields the other side should always find.
void Str(JsonWriter& w, std::string_view key, const std::string& v) {
  w.Key(key);
  w.String(v);
}
// Leaves the key out for an empty value, so a reader can't tell empty from absent.
void StrOmit(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) Str(w, key, v);
}
// Leaves the key out when the optional is unset. A value that is set is written even if its own
// fields are empty. The unqualified WriteJson is resolved by the type of the value, so one
// template serves all bodies.
template <typename T>
void Opt(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  if (v) {
    w.Key(key);
    WriteJson(w, *v);
  }
}
}  // namespace

// Copies the actor only for federation clients, and only if both entries exist and are strings. In
// all other cases the request keeps the values it had.
void BackendClientRoomRequest::UpdateFromSession(const std::string& clientType,
                                                 const std::optional<api::StringMap>& userData) {
  if (clientType != api::kHelloClientTypeFederation || !userData || userData->empty()) return;
  auto type = userData->find("actorType");
  auto id = userData->find("actorId");
  if (type == userData->end() || id == userData->end()) return;
  // Both types are checked before the first assignment, so the actor type is never set without its
  // id.
  if (!type->value().is_string() || !id->value().is_string()) return;
  actorType = std::string(type->value().get_string());
  actorId = std::string(id->value().get_string());
}

// Only the type and params are set here; the version keeps the default of the struct, as in the
// other builders.
BackendClientRequest NewBackendClientAuthRequest(RawJson params) {
  BackendClientRequest r;
  r.type = "auth";
  r.auth.emplace().params = std::move(params);
  return r;
}

// The action, actor and in-call fields stay at their defaults. UpdateFromSession can fill in the
// actor afterwards.
BackendClientRequest NewBackendClientRoomRequest(std::string roomId, std::string userId, std::string sessionId) {
  BackendClientRequest r;
  r.type = "room";
  // emplace creates the body first; the reference then points into r.room, so the fields are set
  // in place.
  auto& room = r.room.emplace();
  room.roomId = std::move(roomId);
  room.userId = std::move(userId);
  room.sessionId = std::move(sessionId);
  return r;
}

// Takes the whole list of entries for one room, so a single request can cover many sessions.
BackendClientRequest NewBackendClientPingRequest(std::string roomId, std::vector<BackendPingEntry> entries) {
  BackendClientRequest r;
  r.type = "ping";
  auto& ping = r.ping.emplace();
  ping.roomId = std::move(roomId);
  ping.entries = std::move(entries);
  return r;
}

// The session id comes before the user id here, the reverse of the room request builder. All four
// are strings, so a mix-up would still compile.
BackendClientRequest NewBackendClientSessionRequest(std::string roomId, std::string action, std::string sessionId,
                                                    std::string userId, RawJson user) {
  BackendClientRequest r;
  r.type = "session";
  auto& s = r.session.emplace();
  s.roomId = std::move(roomId);
  s.action = std::move(action);
  s.sessionId = std::move(sessionId);
  s.userId = std::move(userId);
  s.user = std::move(user);
  return r;
}

void WriteJson(JsonWriter& w, const BackendClientAuthRequest& v) {
  w.BeginObject();
  Str(w, "version", v.version);
  w.Key("params");
  // The params are inserted as JSON text, not as a quoted string, so they must already be valid
  // JSON.
  w.Raw(v.params.view());
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendClientAuthRequest& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "version") return api::ReadJson(fv, out.version);
    if (key == "params") return api::ReadJson(fv, out.params);
    // Unknown keys count as success, so a peer may add fields without breaking this reader.
    return Ok();
  });
}

// The user id is written even when empty, while the action and the actor fields appear only when
// set.
void WriteJson(JsonWriter& w, const BackendClientRoomRequest& v) {
  w.BeginObject();
  Str(w, "version", v.version);
  Str(w, "roomid", v.roomId);
  StrOmit(w, "action", v.action);
  Str(w, "userid", v.userId);
  Str(w, "sessionid", v.sessionId);
  StrOmit(w, "actorid", v.actorId);
  StrOmit(w, "actortype", v.actorType);
  // Zero is expressed by leaving the key out. The reader then never touches inCall, so it must
  // start at zero to come back the same.
  if (v.inCall != 0) {
    w.Key("incall");
    w.Int(v.inCall);
  }
  w.EndObject();
}
// The keys are all lower case and differ from the member names: "roomid" fills roomId. A renamed
// member must not change them.
Status ReadJson(JsonValue& v, BackendClientRoomRequest& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "version") return api::ReadJson(fv, out.version);
    if (key == "roomid") return api::ReadJson(fv, out.roomId);
    if (key == "action") return api::ReadJson(fv, out.action);
    if (key == "userid") return api::ReadJson(fv, out.userId);
    if (key == "sessionid") return api::ReadJson(fv, out.sessionId);
    if (key == "actorid") return api::ReadJson(fv, out.actorId);
    if (key == "actortype") return api::ReadJson(fv, out.actorType);
    if (key == "incall") return api::ReadJson(fv, out.inCall);
    return Ok();
  });
}

// Here an empty user id is left out, unlike in the room request; the session id is always there.
void WriteJson(JsonWriter& w, const BackendPingEntry& v) {
  w.BeginObject();
  StrOmit(w, "userid", v.userId);
  Str(w, "sessionid", v.sessionId);
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendPingEntry& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "userid") return api::ReadJson(fv, out.userId);
    if (key == "sessionid") return api::ReadJson(fv, out.sessionId);
    return Ok();
  });
}

// Version and room are written once for the whole list, not per entry.
void WriteJson(JsonWriter& w, const BackendClientPingRequest& v) {
  w.BeginObject();
  Str(w, "version", v.version);
  Str(w, "roomid", v.roomId);
  w.Key("entries");
  // An empty list is written as null, not as [], and the key is present either way.
  if (v.entries.empty()) {
    w.Null();
  } else {
    api::WriteJson(w, v.entries);
  }
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendClientPingRequest& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "version") return api::ReadJson(fv, out.version);
    if (key == "roomid") return api::ReadJson(fv, out.roomId);
    if (key == "entries") return api::ReadJson(fv, out.entries);
    return Ok();
  });
}

// The action is always written, unlike in the room request, where an empty one is left out.
void WriteJson(JsonWriter& w, const BackendClientSessionRequest& v) {
  w.BeginObject();
  Str(w, "version", v.version);
  Str(w, "roomid", v.roomId);
  Str(w, "action", v.action);
  Str(w, "sessionid", v.sessionId);
  StrOmit(w, "userid", v.userId);
  // Raw JSON has no empty form, so without user data the key is dropped as well.
  if (!v.user.empty()) {
    w.Key("user");
    w.Raw(v.user.view());
  }
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendClientSessionRequest& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "version") return api::ReadJson(fv, out.version);
    if (key == "roomid") return api::ReadJson(fv, out.roomId);
    if (key == "action") return api::ReadJson(fv, out.action);
    if (key == "sessionid") return api::ReadJson(fv, out.sessionId);
    if (key == "userid") return api::ReadJson(fv, out.userId);
    if (key == "user") return api::ReadJson(fv, out.user);
    return Ok();
  });
}

// The type and the bodies are written independently of each other. Code that fills the struct by
// hand has to keep them matching, as the builders do.
void WriteJson(JsonWriter& w, const BackendClientRequest& v) {
  w.BeginObject();
  Str(w, "type", v.type);
  Opt(w, "auth", v.auth);
  Opt(w, "room", v.room);
  Opt(w, "ping", v.ping);
  Opt(w, "session", v.session);
  w.EndObject();
}
// Bodies are chosen by their own key, not by the type, so the order of the keys doesn't matter.
// The caller compares type and body afterwards.
Status ReadJson(JsonValue& v, BackendClientRequest& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "type") return api::ReadJson(fv, out.type);
    if (key == "auth") return api::ReadJson(fv, out.auth);
    if (key == "room") return api::ReadJson(fv, out.room);
    if (key == "ping") return api::ReadJson(fv, out.ping);
    if (key == "session") return api::ReadJson(fv, out.session);
    return Ok();
  });
}

// The "user" key is written unconditionally here, unlike in the session request, so v.user should
// hold valid JSON.
void WriteJson(JsonWriter& w, const BackendClientAuthResponse& v) {
  w.BeginObject();
  Str(w, "version", v.version);
  Str(w, "userid", v.userId);
  w.Key("user");
  w.Raw(v.user.view());
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendClientAuthResponse& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "version") return api::ReadJson(fv, out.version);
    if (key == "userid") return api::ReadJson(fv, out.userId);
    if (key == "user") return api::ReadJson(fv, out.user);
    return Ok();
  });
}

// The properties are always written, while the session data appears only when there is some.
void WriteJson(JsonWriter& w, const BackendClientRoomResponse& v) {
  w.BeginObject();
  Str(w, "version", v.version);
  Str(w, "roomid", v.roomId);
  w.Key("properties");
  w.Raw(v.properties.view());
  if (!v.session.empty()) {
    w.Key("session");
    w.Raw(v.session.view());
  }
  // Being optional, the permissions keep "not given" apart from "given but empty": only the first
  // drops the key.
  Opt(w, "permissions", v.permissions);
  w.EndObject();
}
// Properties and session are kept as raw JSON, so their content isn't interpreted at this level.
Status ReadJson(JsonValue& v, BackendClientRoomResponse& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "version") return api::ReadJson(fv, out.version);
    if (key == "roomid") return api::ReadJson(fv, out.roomId);
    if (key == "properties") return api::ReadJson(fv, out.properties);
    if (key == "session") return api::ReadJson(fv, out.session);
    if (key == "permissions") return api::ReadJson(fv, out.permissions);
    return Ok();
  });
}

// Carries no result beyond the version and the room id.
void WriteJson(JsonWriter& w, const BackendClientRingResponse& v) {
  w.BeginObject();
  Str(w, "version", v.version);
  Str(w, "roomid", v.roomId);
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendClientRingResponse& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "version") return api::ReadJson(fv, out.version);
    if (key == "roomid") return api::ReadJson(fv, out.roomId);
    return Ok();
  });
}

// Has the same JSON shape as the ring response but is a type of its own, so a field added to one
// doesn't reach the other.
void WriteJson(JsonWriter& w, const BackendClientSessionResponse& v) {
  w.BeginObject();
  Str(w, "version", v.version);
  Str(w, "roomid", v.roomId);
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendClientSessionResponse& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "version") return api::ReadJson(fv, out.version);
    if (key == "roomid") return api::ReadJson(fv, out.roomId);
    return Ok();
  });
}

// The error has a key of its own next to the bodies. Nothing here makes them exclude each other,
// so whoever fills the struct decides.
void WriteJson(JsonWriter& w, const BackendClientResponse& v) {
  w.BeginObject();
  Str(w, "type", v.type);
  Opt(w, "error", v.error);
  Opt(w, "auth", v.auth);
  Opt(w, "room", v.room);
  Opt(w, "ping", v.ping);
  Opt(w, "session", v.session);
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendClientResponse& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "type") return api::ReadJson(fv, out.type);
    if (key == "error") {
      // Parsed into a local first: if that fails, out.error stays as it was and no half-read error
      // is seen.
      api::Error e;
      if (auto st = api::ReadJson(fv, e); !st) return st;
      out.error = std::move(e);
      return Ok();
    }
    if (key == "auth") return api::ReadJson(fv, out.auth);
    if (key == "room") return api::ReadJson(fv, out.room);
    if (key == "ping") return api::ReadJson(fv, out.ping);
    if (key == "session") return api::ReadJson(fv, out.session);
    return Ok();
  });
}

// The status code is written as a JSON number, while status and message are strings.
void WriteJson(JsonWriter& w, const OcsMeta& v) {
  w.BeginObject();
  Str(w, "status", v.status);
  w.Key("statuscode");
  w.Int(v.statusCode);
  Str(w, "message", v.message);
  w.EndObject();
}
Status ReadJson(JsonValue& v, OcsMeta& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "status") return api::ReadJson(fv, out.status);
    if (key == "statuscode") return api::ReadJson(fv, out.statusCode);
    if (key == "message") return api::ReadJson(fv, out.message);
    return Ok();
  });
}

// The meta part has its own writer; the data is passed through as raw JSON, so any payload can be
// nested without this code knowing its type.
void WriteJson(JsonWriter& w, const OcsBody& v) {
  w.BeginObject();
  w.Key("meta");
  WriteJson(w, v.meta);
  w.Key("data");
  w.Raw(v.data.view());
  w.EndObject();
}
Status ReadJson(JsonValue& v, OcsBody& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    // The unqualified call picks the overload for OcsMeta above, while the qualified ones read the
    // basic types.
    if (key == "meta") return ReadJson(fv, out.meta);
    if (key == "data") return api::ReadJson(fv, out.data);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const OcsResponse& v) {
  w.BeginObject();
  w.Key("ocs");
  // The "ocs" key is always written, with null for an unset body, unlike the optional fields
  // above, which drop their key.
  if (v.ocs) {
    WriteJson(w, *v.ocs);
  } else {
    w.Null();
  }
  w.EndObject();
}
Status ReadJson(JsonValue& v, OcsResponse& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "ocs") {
      // The body replaces out.ocs only once it has been read completely. A missing "ocs" key isn't
      // reported here and leaves out.ocs as it was, so callers have to test the optional before
      // using it.
      OcsBody body;
      if (auto st = ReadJson(fv, body); !st) return st;
      out.ocs = std::move(body);
    }
    return Ok();
  });
}

}  // namespace signaling::backend
