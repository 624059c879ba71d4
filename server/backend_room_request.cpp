/*
 * Converts the room requests exchanged with a backend to and from JSON. Each request type has a
 * WriteJson and a ReadJson that must name the same keys; BackendServerRoomRequest wraps the others
 * as optional parts beside a type name. Writers leave out most empty values, and readers set a
 * field only when its key appears, so an omitted key comes back as the default of a freshly made
 * object. Keys that a reader does not know are accepted and change nothing.
 */
#include "server/backend_room_request.h"

namespace signaling::server {

using api::JsonValue;
using api::JsonWriter;

namespace {

// Writes the key even for an empty string, unlike the helpers below, so it serves the fields that
// must be present.
void Str(JsonWriter& w, std::string_view key, std::string_view v) {
  w.Key(key);
  w.String(v);
}
// Empty raw JSON means there is no value. Writing the key without one would break the object, so
// both are skipped together.
void RawOmit(JsonWriter& w, std::string_view key, const api::RawJson& v) {
  if (v.empty()) return;
  w.Key(key);
  api::WriteJson(w, v);
}
// An empty list and a missing one look the same in the output: {"userids":[]} is read, but written
// back as {}.
template <typename T>
void ListOmit(JsonWriter& w, std::string_view key, const std::vector<T>& v) {
  if (v.empty()) return;
  w.Key(key);
  api::WriteJson(w, v);
}
// Tests whether the part is present, not whether it has content: a present but empty part is
// written as {}. WriteJson is called without api:: so that the overload from the part's own
// namespace is found.
template <typename T>
void OptOmit(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  WriteJson(w, *v);
}

}  // namespace

void WriteJson(JsonWriter& w, const BackendRoomInviteRequest& v) {
  w.BeginObject();
  ListOmit(w, "userids", v.userIds);
  ListOmit(w, "alluserids", v.allUserIds);
  RawOmit(w, "properties", v.properties);
  w.EndObject();
}
// Fields are matched by key, so their order does not matter. A key that is absent leaves its field
// in out untouched, so out should be fresh unless merging is wanted. The same holds for the
// readers below.
Status ReadJson(JsonValue& v, BackendRoomInviteRequest& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "userids") return api::ReadJson(fv, out.userIds);
    if (key == "alluserids") return api::ReadJson(fv, out.allUserIds);
    if (key == "properties") return api::ReadJson(fv, out.properties);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const BackendRoomDisinviteRequest& v) {
  w.BeginObject();
  ListOmit(w, "userids", v.userIds);
  // Sessions can be named here as well as users, which the invite request does not offer.
  ListOmit(w, "sessionids", v.sessionIds);
  ListOmit(w, "alluserids", v.allUserIds);
  RawOmit(w, "properties", v.properties);
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendRoomDisinviteRequest& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "userids") return api::ReadJson(fv, out.userIds);
    if (key == "sessionids") return api::ReadJson(fv, out.sessionIds);
    if (key == "alluserids") return api::ReadJson(fv, out.allUserIds);
    if (key == "properties") return api::ReadJson(fv, out.properties);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const BackendRoomUpdateRequest& v) {
  w.BeginObject();
  ListOmit(w, "userids", v.userIds);
  RawOmit(w, "properties", v.properties);
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendRoomUpdateRequest& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "userids") return api::ReadJson(fv, out.userIds);
    if (key == "properties") return api::ReadJson(fv, out.properties);
    return Ok();
  });
}

// Without user ids this gives {}, which the enclosing request still writes under "delete" because
// the part is present.
void WriteJson(JsonWriter& w, const BackendRoomDeleteRequest& v) {
  w.BeginObject();
  ListOmit(w, "userids", v.userIds);
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendRoomDeleteRequest& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "userids") return api::ReadJson(fv, out.userIds);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const BackendRoomInCallRequest& v) {
  w.BeginObject();
  RawOmit(w, "incall", v.inCall);
  // Written only when true; false is expressed by leaving the key out, which reads back as false
  // into a fresh object.
  if (v.all) {
    w.Key("all");
    w.Bool(true);
  }
  ListOmit(w, "changed", v.changed);
  ListOmit(w, "users", v.users);
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendRoomInCallRequest& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "incall") return api::ReadJson(fv, out.inCall);
    if (key == "all") return api::ReadJson(fv, out.all);
    if (key == "changed") return api::ReadJson(fv, out.changed);
    if (key == "users") return api::ReadJson(fv, out.users);
    return Ok();
  });
}

// Uses the same two lists and keys as the in-call request, but has no "incall" or "all".
void WriteJson(JsonWriter& w, const BackendRoomParticipantsRequest& v) {
  w.BeginObject();
  ListOmit(w, "changed", v.changed);
  ListOmit(w, "users", v.users);
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendRoomParticipantsRequest& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "changed") return api::ReadJson(fv, out.changed);
    if (key == "users") return api::ReadJson(fv, out.users);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const BackendRoomMessageRequest& v) {
  w.BeginObject();
  // The payload is kept as raw JSON, so this code does not interpret it and a new message format
  // needs no change here.
  RawOmit(w, "data", v.data);
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendRoomMessageRequest& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "data") return api::ReadJson(fv, out.data);
    return Ok();
  });
}

// The sessions have three separate fields: raw JSON under "sessions", a list and a map. They are
// written independently, and nothing here converts one into another or checks that only one is
// set.
void WriteJson(JsonWriter& w, const BackendRoomSwitchToMessageRequest& v) {
  w.BeginObject();
  Str(w, "roomid", v.roomId);
  RawOmit(w, "sessions", v.sessions);
  ListOmit(w, "sessionslist", v.sessionsList);
  if (!v.sessionsMap.empty()) {
    w.Key("sessionsmap");
    w.BeginObject();
    // Each session id becomes a key of the nested object, with its details as the value, such as
    // {"sessionsmap":{"id1":{...}}}.
    for (const auto& [id, details] : v.sessionsMap) {
      w.Key(id);
      api::WriteJson(w, details);
    }
    w.EndObject();
  }
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendRoomSwitchToMessageRequest& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "roomid") return api::ReadJson(fv, out.roomId);
    if (key == "sessions") return api::ReadJson(fv, out.sessions);
    if (key == "sessionslist") return api::ReadJson(fv, out.sessionsList);
    if (key == "sessionsmap") {
      return api::ForEachField(fv, [&](std::string_view id, JsonValue& dv) -> Status {
        // The id is a view, so it is copied into a string for the map. The entry is created before
        // its value is read, so an id whose value cannot be read still leaves an entry in out.
        return api::ReadJson(dv, out.sessionsMap[std::string(id)]);
      });
    }
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const BackendRoomDialoutRequest& v) {
  w.BeginObject();
  // The number is written even when empty, while the options disappear if there are none.
  Str(w, "number", v.number);
  RawOmit(w, "options", v.options);
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendRoomDialoutRequest& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "number") return api::ReadJson(fv, out.number);
    if (key == "options") return api::ReadJson(fv, out.options);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const BackendRoomTransientRequest& v) {
  w.BeginObject();
  Str(w, "action", v.action);
  Str(w, "key", v.key);
  // A null value is left out, so the receiver cannot tell it from a missing one; action and key
  // remain and still say what is meant.
  if (!v.value.is_null()) {
    w.Key("value");
    w.Value(v.value);
  }
  // Zero stands for no ttl and is omitted. A ttl that is read as 0 therefore vanishes when the
  // request is written again.
  if (v.ttl != 0) {
    w.Key("ttl");
    w.Int(v.ttl);
  }
  w.EndObject();
}
Status ReadJson(JsonValue& v, BackendRoomTransientRequest& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "action") return api::ReadJson(fv, out.action);
    if (key == "key") return api::ReadJson(fv, out.key);
    if (key == "value") return api::ReadJson(fv, out.value);
    if (key == "ttl") return api::ReadJson(fv, out.ttl);
    return Ok();
  });
}

// A request with type "delete" and one user becomes {"type":"delete","delete":{"userids":["u1"]}}.
// The type does not select the part: whichever parts are set get written, so the caller must keep
// the two in step.
void WriteJson(JsonWriter& w, const BackendServerRoomRequest& v) {
  w.BeginObject();
  Str(w, "type", v.type);
  OptOmit(w, "invite", v.invite);
  OptOmit(w, "disinvite", v.disinvite);
  OptOmit(w, "update", v.update);
  // The member is called del because delete is a C++ keyword; the JSON key keeps the full word.
  OptOmit(w, "delete", v.del);
  OptOmit(w, "incall", v.inCall);
  OptOmit(w, "participants", v.participants);
  OptOmit(w, "message", v.message);
  OptOmit(w, "switchto", v.switchTo);
  OptOmit(w, "dialout", v.dialout);
  OptOmit(w, "transient", v.transient);
  // Zero counts as not set and is omitted, as with ttl above.
  if (v.received != 0) {
    w.Key("received");
    w.Int(v.received);
  }
  w.EndObject();
}
// Each part is read when its key appears, whatever the type says and in whichever order they come.
// A caller must therefore check that the part belonging to the type is present before using it. A
// new kind of request needs a line here and one in the writer.
Status ReadJson(JsonValue& v, BackendServerRoomRequest& out) {
  return api::ForEachField(v, [&](std::string_view key, JsonValue& fv) -> Status {
    if (key == "type") return api::ReadJson(fv, out.type);
    if (key == "invite") return api::ReadJson(fv, out.invite);
    if (key == "disinvite") return api::ReadJson(fv, out.disinvite);
    if (key == "update") return api::ReadJson(fv, out.update);
    if (key == "delete") return api::ReadJson(fv, out.del);
    if (key == "incall") return api::ReadJson(fv, out.inCall);
    if (key == "participants") return api::ReadJson(fv, out.participants);
    if (key == "message") return api::ReadJson(fv, out.message);
    if (key == "switchto") return api::ReadJson(fv, out.switchTo);
    if (key == "dialout") return api::ReadJson(fv, out.dialout);
    if (key == "transient") return api::ReadJson(fv, out.transient);
    if (key == "received") return api::ReadJson(fv, out.received);
    return Ok();
  });
}

// The text contains the request's content, including user ids and message data, which matters
// wherever it is printed.
std::string BackendServerRoomRequest::String() const { return api::ToJson(*this); }

}  // namespace signaling::server
