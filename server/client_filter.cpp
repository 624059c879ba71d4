/*
 * Rewrites or drops server messages for one client before they are sent. Filter picks a branch by
 * message type, event target and event type, and returns an empty list to drop a message or one or
 * more messages to deliver. The joined sessions and the last flags per session are kept under the
 * mutex and decide what counts as new, until Reset empties them. JSON that cannot be read as the
 * expected object is passed on as it came.
 */
#include "server/client_filter.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace signaling::server {

namespace json = boost::json;

namespace {

// Parsing with an error_code reports bad input without an exception. Empty text, malformed JSON
// and other JSON types such as [1] all give nullopt, which the callers take as a sign to leave the
// data alone.
std::optional<json::object> ParseObject(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(raw, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

api::RawJson Encode(const json::value& v) {
  std::string out;
  api::JsonWriter w(out);
  w.Value(v);
  return api::RawJson(std::move(out));
}

// Replaces a non-empty "actorDisplayName" of a comment object by "".
api::RawJson HideActorDisplayName(const api::RawJson& comment) {
  auto obj = ParseObject(comment.view());
  if (!obj) return comment;
  auto it = obj->find("actorDisplayName");
  // With no name to hide the original text is returned, so its spacing and key order survive;
  // Encode would write it anew.
  if (it == obj->end() || !it->value().is_string() || it->value().get_string().empty()) return comment;
  it->value() = "";
  return Encode(*obj);
}

std::string EncodeChat(const api::RoomEventMessageData& data) { return api::ToJson(data); }

// Chat relay: returns the messages to deliver for a room "message" event
// whose data is a chat, or nothing when it is delivered as it came.
std::optional<std::vector<api::ServerMessage>> FilterChat(const api::ServerMessage& message,
                                                          const ClientFilter::Options& options) {
  auto decoded = message.event->message->GetData();
  if (!decoded.ok() || !*decoded || (*decoded)->type != "chat" || !(*decoded)->chat) return std::nullopt;
  api::RoomEventMessageData data = std::move(**decoded);
  api::RoomEventMessageDataChat& chat = *data.chat;

  bool changed = false;
  // A refresh that carries comments is turned into one of the two. A relay client gets the
  // comments and no refresh; another client gets the refresh and no comments. Comments that come
  // without a refresh are kept in both cases.
  if (chat.refresh && chat.HasComment()) {
    if (!options.chatRelay) {
      chat.comment.clear();
      chat.comments.clear();
    } else {
      chat.refresh = false;
    }
    changed = true;
  }
  std::vector<api::RawJson> comments;
  if (chat.HasComment()) {
    // The single "comment" goes in front of the "comments" list, which fixes the order of the
    // events made from them.
    if (!chat.comment.empty()) comments.push_back(std::move(chat.comment));
    for (auto& c : chat.comments) {
      if (!c.empty()) comments.push_back(std::move(c));
    }
    chat.comment.clear();
    chat.comments.clear();
    if (options.hideDisplayNames) {
      for (auto& c : comments) c = HideActorDisplayName(c);
    }
    changed = true;
  }

  std::vector<api::ServerMessage> out;
  if (!comments.empty()) {
    for (auto& comment : comments) {
      api::RoomEventMessageData single{"chat", api::RoomEventMessageDataChat{chat.refresh, std::move(comment), {}}};
      // Each event is a copy of the whole message with just its data replaced, so fields such as
      // the room id stay the same.
      api::ServerMessage copy = message;
      copy.event->message->data = api::RawJson(EncodeChat(single));
      out.push_back(std::move(copy));
    }
    return out;
  }
  // Nothing was touched, so the caller sends the original data text instead of a re-encoded one.
  if (!changed) return std::nullopt;
  api::ServerMessage copy = message;
  copy.event->message->data = api::RawJson(EncodeChat(data));
  out.push_back(std::move(copy));
  return out;
}

}  // namespace

api::RawJson RemoveDisplayName(const api::RawJson& user) {
  auto obj = ParseObject(user.view());
  if (!obj) return user;
  if (obj->erase("displayname") == 0) return user;
  if (obj->empty()) return api::RawJson();
  return Encode(*obj);
}

// Both tables are emptied under one lock. A join or a flags value seen before then counts as new
// again.
void ClientFilter::Reset() {
  std::lock_guard lock(mu_);
  seenJoined_.clear();
  seenFlags_.clear();
}

// The message is taken by value because the branches edit it in place and move parts out of it.
// The lock is held for the table updates, not for rewriting user data or chats.
std::vector<api::ServerMessage> ClientFilter::Filter(api::ServerMessage message, const Options& options,
                                                     const std::string& sessionId, log::Logger& logger) {
  std::vector<api::ServerMessage> out;
  if (message.type == "message" && message.message && !message.message->data.empty()) {
    if (options.hideDisplayNames) {
      api::MessageServerMessageData data;
      // Data that does not decode is no reason to drop the message; it goes on to the client.
      if (api::DecodeJson(message.message->data, data).ok() && data.type == "nickChanged") return out;
    }
  } else if (message.type == "event" && message.event) {
    auto& event = *message.event;
    if (event.target == "participants" && event.type == "flags" && event.flags) {
      std::lock_guard lock(mu_);
      auto it = seenFlags_.find(event.flags->session_id);
      // The first flags of a session are delivered whatever their value, since there is no entry
      // to compare with. After that just a different value passes.
      if (it != seenFlags_.end() && it->second == event.flags->flags) return out;
      seenFlags_[event.flags->session_id] = event.flags->flags;
    } else if (event.target == "participants" && event.type == "update" && event.update) {
      auto& update = *event.update;
      if (!update.changed.empty()) {
        // Entries in users win over those in changed. With users a and b and changed a and c, the
        // result is a, b, c: a is already known and c is appended.
        std::set<std::string> known;
        for (const auto& u : update.users) {
          if (auto it = u.find("sessionId"); it != u.end() && it->value().is_string()) {
            known.insert(std::string(it->value().get_string()));
          }
        }
        for (auto& c : update.changed) {
          auto it = c.find("sessionId");
          std::string id = it != c.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
          if (known.insert(id).second) update.users.push_back(std::move(c));
        }
        update.changed.clear();
      }
    } else if (event.target == "room" && event.type == "join") {
      std::vector<api::EventServerMessageSessionEntry> keep;
      {
        std::lock_guard lock(mu_);
        for (auto& entry : event.join) {
          // The insert is test and record in one step: it fails for a session already seen, also
          // when the same id comes twice within one event.
          if (!seenJoined_.insert(entry.session_id).second) {
            LOGF(logger, "Session %s got duplicate joined event for %s, ignoring", sessionId.c_str(),
                 entry.session_id.c_str());
            continue;
          }
          keep.push_back(std::move(entry));
        }
      }
      if (keep.empty()) return out;
      if (options.hideDisplayNames) {
        for (auto& entry : keep) {
          if (!entry.user.empty()) entry.user = RemoveDisplayName(entry.user);
        }
      }
      event.join = std::move(keep);
    } else if (event.target == "room" && event.type == "leave") {
      std::vector<std::string> keep;
      std::vector<std::string> unknown;
      {
        std::lock_guard lock(mu_);
        for (auto& id : event.leave) {
          if (seenJoined_.erase(id) == 0) {
            unknown.push_back(id);
            continue;
          }
          // Without this, a session that leaves and joins again with the same flags would have its
          // first flags event dropped as a repeat.
          seenFlags_.erase(id);
          keep.push_back(std::move(id));
        }
      }
      if (!unknown.empty()) {
        std::string list = "[";
        for (size_t i = 0; i < unknown.size(); ++i) list += (i ? " " : "") + unknown[i];
        list += "]";
        LOGF(logger, "Session %s got unknown leave events for %s", sessionId.c_str(), list.c_str());
      }
      if (keep.empty()) return out;
      event.leave = std::move(keep);
    } else if (event.target == "room" && event.type == "message" && event.message &&
               !event.message->data.empty()) {
      if (auto chat = FilterChat(message, options)) return std::move(*chat);
    }
  }
  out.push_back(std::move(message));
  return out;
}

}  // namespace signaling::server
