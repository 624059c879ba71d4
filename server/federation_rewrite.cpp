/*
 * Translates the ids in relayed messages between the two servers' views. RewriteIncoming picks a
 * helper by message type and turns the remote session, room and user ids into those the local
 * participant knows; RewriteOutgoing does the reverse for the few fields where the participant
 * names itself. Everything is edited in place from the FederationIds passed in, with no state kept
 * between calls. Payloads held as raw JSON are parsed, changed and serialized again just when
 * something matched, so other payloads keep their exact text.
 */
#include "server/federation_rewrite.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace signaling::server {

namespace json = boost::json;

namespace {

// "host/ocs/v2.php/x" gives "host", "host/" gives "host", and "host/cloud" stays as it is. Without
// the "/ocs/v" part, at most one trailing slash is removed.
std::string_view CutPath(std::string_view url) {
  if (auto pos = url.find("/ocs/v"); pos != std::string_view::npos) return url.substr(0, pos);
  if (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// Null covers both a missing key and a value of another type. The pointer leads into the object,
// so callers have to finish reading through it before they assign to that key or insert others.
const json::string* StringAt(const json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

json::object* ObjectAt(json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_object()) return nullptr;
  return &it->value().get_object();
}

// ParseObject decodes raw JSON that should be an object; null otherwise.
std::optional<json::value> ParseObject(const api::RawJson& raw) {
  // The error-code overload of parse keeps malformed input from throwing. Empty, malformed and
  // non-object payloads all come back as nullopt, and the callers then pass them on unchanged.
  if (raw.empty()) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(raw.view(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v;
}

// With remote room "xyz" and local room "abc", "xyz" becomes "abc" and any other id stays. When
// both sides use the same id there is nothing to map.
void MapRoomId(std::string& roomId, const FederationIds& ids) {
  if (ids.changeRoomId && roomId == ids.remoteRoomId) roomId = ids.roomId;
}

// The empty check keeps a message without a session id from being given the local one while no
// remote session is known.
void MapSessionId(std::string& id, const FederationIds& ids) {
  if (!ids.remoteSessionId.empty() && id == ids.remoteSessionId) id = ids.localSessionId;
}

// The session ids are mapped just for the session type; for other types the field is left alone.
void RewriteSenderAndRecipient(api::MessageServerMessage& m, const FederationIds& ids) {
  if (m.sender.type == api::kRecipientTypeSession) MapSessionId(m.sender.session_id, ids);
  if (m.recipient && m.recipient->type == api::kRecipientTypeSession) MapSessionId(m.recipient->session_id, ids);
}

void RewriteControl(api::ControlServerMessage& m, const FederationIds& ids) {
  RewriteSenderAndRecipient(m, ids);
  auto data = ParseObject(m.data);
  if (!data) return;
  auto& obj = data->get_object();
  const auto* action = StringAt(obj, "action");
  const auto* peer = StringAt(obj, "peerId");
  // A forced mute names its target inside the payload, so mapping the recipient is not enough: the
  // participant would not recognise itself as the peer. Other actions and other peers are left as
  // received.
  if (!action || *action != "forceMute" || !peer || ids.remoteSessionId.empty() || *peer != ids.remoteSessionId) {
    return;
  }
  obj["peerId"] = ids.localSessionId;
  m.data = api::RawJson(json::serialize(*data));
}

void RewriteMessage(api::MessageServerMessage& m, const FederationIds& ids) {
  RewriteSenderAndRecipient(m, ids);
  auto data = ParseObject(m.data);
  if (!data) return;
  auto& obj = data->get_object();
  const auto* type = StringAt(obj, "type");
  // Offers and answers repeat the session ids inside the payload as "from" and "to". Each key is
  // checked on its own, since the participant can be at either end.
  if (!type || (*type != "offer" && *type != "answer") || ids.remoteSessionId.empty()) return;
  bool changed = false;
  for (std::string_view key : {"from", "to"}) {
    if (const auto* v = StringAt(obj, key); v && *v == ids.remoteSessionId) {
      obj[key] = ids.localSessionId;
      changed = true;
    }
  }
  if (changed) m.data = api::RawJson(json::serialize(*data));
}

// The error's details hold the room under room.roomid. Unless that is the remote room id, the
// details stay untouched.
void RewriteAlreadyJoined(api::Error& error, const FederationIds& ids) {
  if (!ids.changeRoomId) return;
  auto details = ParseObject(error.details);
  if (!details) return;
  auto* room = ObjectAt(details->get_object(), "room");
  if (!room) return;
  const auto* roomId = StringAt(*room, "roomid");
  if (!roomId || *roomId != ids.remoteRoomId) return;
  (*room)["roomid"] = ids.roomId;
  error.details = api::RawJson(json::serialize(*details));
}

void RewriteChat(api::RoomEventMessage& m, const FederationIds& ids) {
  auto data = ParseObject(m.data);
  if (!data) return;
  auto& obj = data->get_object();
  const auto* type = StringAt(obj, "type");
  if (!type || *type != "chat") return;
  auto* chat = ObjectAt(obj, "chat");
  if (!chat) return;
  auto* comment = ObjectAt(*chat, "comment");
  if (!comment) return;
  bool changed = RewriteComment(*comment, ids);
  // The call stands left of the || so that it runs even if the comment itself has already changed;
  // the other way round, short-circuiting would skip the quoted parent.
  if (auto* parent = ObjectAt(*comment, "parent")) changed = RewriteComment(*parent, ids) || changed;
  if (changed) m.data = api::RawJson(json::serialize(*data));
}

void RewriteEvent(api::EventServerMessage& e, const FederationIds& ids) {
  // Room list events need just their room id mapped, in whichever body belongs to the event type.
  if (e.target == "roomlist") {
    if (e.type == "invite" && e.invite) MapRoomId(e.invite->room_id, ids);
    if (e.type == "update" && e.update) MapRoomId(e.update->room_id, ids);
    if (e.type == "disinvite" && e.disinvite) MapRoomId(e.disinvite->room_id, ids);
    return;
  }
  if (e.target == "participants") {
    if (e.type == "flags" && e.flags) {
      MapRoomId(e.flags->room_id, ids);
      MapSessionId(e.flags->session_id, ids);
    } else if (e.type == "update" && e.update) {
      MapRoomId(e.update->room_id, ids);
      RewriteUsers(e.update->changed, ids);
      RewriteUsers(e.update->users, ids);
    } else if (e.type == "message" && e.message) {
      MapRoomId(e.message->room_id, ids);
    }
    return;
  }
  // Without a remote session id, room events pass through whole, chat messages included.
  if (e.target != "room" || ids.remoteSessionId.empty()) return;
  if (e.type == "join") {
    for (auto& entry : e.join) {
      // Stops at the first match, so one entry per event is renamed.
      if (entry.session_id == ids.remoteSessionId) {
        entry.session_id = ids.localSessionId;
        break;
      }
    }
  } else if (e.type == "leave") {
    for (auto& id : e.leave) {
      if (id == ids.remoteSessionId) {
        id = ids.localSessionId;
        break;
      }
    }
  } else if (e.type == "message" && e.message) {
    MapRoomId(e.message->room_id, ids);
    RewriteChat(*e.message, ids);
  }
}

}  // namespace

// Drops the scheme (8 characters for https, 7 for http) and then the path, which leaves the part
// that follows the "@" in a federated user id.
std::string CloudAddress(std::string_view url) {
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  }
  return std::string(CutPath(url));
}

// Unlike CloudAddress this keeps the scheme, as the "server" field of a mention is compared with
// and set to this form.
std::string BackendUrlWithoutPath(std::string_view url) { return std::string(CutPath(url)); }

// Seen from local host L with remote host R: user "alice" becomes federated user "alice@R",
// federated user "bob@L" becomes user "bob", and "carol@X" from a third host stays. Returns
// whether anything changed, so that the caller knows to serialize.
bool RewriteActor(json::object& obj, std::string_view idKey, std::string_view typeKey, const FederationIds& ids) {
  const auto* id = StringAt(obj, idKey);
  const auto* type = StringAt(obj, typeKey);
  if (!id || !type) return false;
  if (*type == "users") {
    std::string mapped = std::string(*id) + "@" + CloudAddress(ids.remoteBackendUrl);
    obj[idKey] = mapped;
    obj[typeKey] = "federated_users";
    return true;
  }
  if (*type == "federated_users") {
    const std::string suffix = "@" + CloudAddress(ids.localBackendUrl);
    std::string_view value(*id);
    // Strictly longer, so that an id consisting of the suffix alone does not turn into an empty
    // user id.
    if (value.size() > suffix.size() && value.ends_with(suffix)) {
      // A copy is needed: value views the string that the next assignment replaces.
      std::string local(value.substr(0, value.size() - suffix.size()));
      obj[idKey] = local;
      obj[typeKey] = "users";
      return true;
    }
  }
  return false;
}

bool RewriteUsers(std::vector<api::StringMap>& users, const FederationIds& ids) {
  bool changed = false;
  // Starting as found when no remote session is known skips the session search but still lets each
  // entry's actor be rewritten.
  bool found = ids.remoteSessionId.empty();
  for (auto& entry : users) {
    changed = RewriteActor(entry, "actorId", "actorType", ids) || changed;
    if (found) continue;
    // The list names sessions as "sessionId"; older backends wrote "sessionid".
    for (std::string_view key : {"sessionId", "sessionid"}) {
      const auto* sid = StringAt(entry, key);
      if (!sid) continue;
      if (*sid == ids.remoteSessionId) {
        entry[key] = ids.localSessionId;
        found = true;
        changed = true;
      }
      // The first key that holds a string decides, match or not; "sessionid" is looked at when
      // "sessionId" is missing or not a string.
      break;
    }
  }
  return changed;
}

// Handles one comment level: author, last editor, room token and mentions. RewriteChat calls it a
// second time for the quoted parent.
bool RewriteComment(json::object& comment, const FederationIds& ids) {
  bool changed = RewriteActor(comment, "actorId", "actorType", ids);
  changed = RewriteActor(comment, "lastEditActorId", "lastEditActorType", ids) || changed;
  if (ids.changeRoomId) {
    if (const auto* token = StringAt(comment, "token"); token && *token == ids.remoteRoomId) {
      comment["token"] = ids.roomId;
      changed = true;
    }
  }
  auto* params = ObjectAt(comment, "messageParameters");
  if (!params) return changed;
  const std::string localServer = BackendUrlWithoutPath(ids.localBackendUrl);
  for (auto& param : *params) {
    if (!std::string_view(param.key()).starts_with("mention-") || !param.value().is_object()) continue;
    auto& mention = param.value().get_object();
    const auto* type = StringAt(mention, "type");
    if (!type) continue;
    if (*type == "call") {
      if (const auto* id = StringAt(mention, "id"); ids.changeRoomId && id && *id == ids.remoteRoomId) {
        mention["id"] = ids.roomId;
        changed = true;
      }
    } else if (*type == "user") {
      // A mention whose server is the local one is a local user here, so the field is removed.
      if (const auto* server = StringAt(mention, "server"); server && *server == localServer) {
        mention.erase("server");
        // A user mention without "mention-id" is taken as a user of the remote server and is
        // marked with that server. One that has the field keeps its values.
        changed = true;
      } else if (!StringAt(mention, "mention-id")) {
        auto id = mention.find("id");
        // The id is copied on the right-hand side before the new key is inserted, which matters
        // because an insertion can invalidate the iterator. A mention without an id gets null.
        mention["mention-id"] = id != mention.end() ? id->value() : json::value();
        mention["server"] = BackendUrlWithoutPath(ids.remoteBackendUrl);
        changed = true;
      }
    }
  }
  return changed;
}

// At most one branch applies, and it needs both the type and its body. Messages that match none,
// such as errors other than "already_joined", go through unchanged.
void RewriteIncoming(api::ServerMessage& message, const FederationIds& ids) {
  if (message.type == "control" && message.control) {
    RewriteControl(*message.control, ids);
  } else if (message.type == "message" && message.message) {
    RewriteMessage(*message.message, ids);
  } else if (message.type == "transient" && message.transient) {
    // The key carries the session id after "sd:", so the whole key is compared and rebuilt; keys
    // of other sessions stay.
    if (!ids.remoteSessionId.empty() && message.transient->key == "sd:" + ids.remoteSessionId) {
      message.transient->key = "sd:" + ids.localSessionId;
    }
  } else if (message.type == "room" && message.room) {
    MapRoomId(message.room->room_id, ids);
  } else if (message.type == "error" && message.error && message.error->code == "already_joined") {
    RewriteAlreadyJoined(*message.error, ids);
  } else if (message.type == "event" && message.event) {
    RewriteEvent(*message.event, ids);
  }
}

// The reverse direction, limited to a message addressed to the participant's own session and to
// its own "sd:" key. Other recipients and keys go out as the client wrote them.
void RewriteOutgoing(api::ClientMessage& message, const FederationIds& ids) {
  // Without this check, the participant's id would be replaced by an empty one before the remote
  // hello is accepted.
  if (ids.remoteSessionId.empty()) return;
  if (message.type == "message" && message.message) {
    auto& recipient = message.message->recipient;
    if (recipient.type == api::kRecipientTypeSession && recipient.session_id == ids.localSessionId) {
      recipient.session_id = ids.remoteSessionId;
    }
  } else if (message.type == "transient" && message.transient) {
    if (message.transient->key == "sd:" + ids.localSessionId) message.transient->key = "sd:" + ids.remoteSessionId;
  }
}

}  // namespace signaling::server
