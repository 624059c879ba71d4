#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/json.h"
#include "api/signaling.h"
#include "backend/backend.h"
#include "internal/error.h"

namespace signaling::server {

// Records of the backend's room notifications ("/api/v1/room/{roomid}"),
// which also travel on a room's backend subject of the event bus.

struct BackendRoomInviteRequest {
  std::vector<std::string> userIds;     // "userids"
  std::vector<std::string> allUserIds;  // "alluserids"
  api::RawJson properties;
};

struct BackendRoomDisinviteRequest {
  std::vector<std::string> userIds;     // "userids"
  std::vector<std::string> sessionIds;  // "sessionids"
  std::vector<std::string> allUserIds;  // "alluserids"
  api::RawJson properties;
};

struct BackendRoomUpdateRequest {
  std::vector<std::string> userIds;  // "userids"
  api::RawJson properties;
};

struct BackendRoomDeleteRequest {
  std::vector<std::string> userIds;  // "userids"
};

struct BackendRoomInCallRequest {
  api::RawJson inCall;  // "incall": the new flags when all is true
  bool all = false;
  std::vector<api::StringMap> changed;
  std::vector<api::StringMap> users;
};

struct BackendRoomParticipantsRequest {
  std::vector<api::StringMap> changed;
  std::vector<api::StringMap> users;
};

struct BackendRoomMessageRequest {
  api::RawJson data;
};

struct BackendRoomSwitchToMessageRequest {
  std::string roomId;  // "roomid"
  api::RawJson sessions;
  // Filled in by the receiving server from "sessions".
  std::vector<api::PublicSessionId> sessionsList;             // "sessionslist"
  std::map<api::PublicSessionId, api::RawJson> sessionsMap;  // "sessionsmap"
};

struct BackendRoomDialoutRequest {
  std::string number;
  api::RawJson options;
};

struct BackendRoomTransientRequest {
  std::string action;  // "set" or "delete"
  std::string key;
  boost::json::value value;  // omitempty
  int64_t ttl = 0;           // nanoseconds, omitempty
};

struct BackendServerRoomRequest {
  std::string type;
  std::optional<BackendRoomInviteRequest> invite;
  std::optional<BackendRoomDisinviteRequest> disinvite;
  std::optional<BackendRoomUpdateRequest> update;
  std::optional<BackendRoomDeleteRequest> del;  // "delete"
  std::optional<BackendRoomInCallRequest> inCall;  // "incall"
  std::optional<BackendRoomParticipantsRequest> participants;
  std::optional<BackendRoomMessageRequest> message;
  std::optional<BackendRoomSwitchToMessageRequest> switchTo;  // "switchto"
  std::optional<BackendRoomDialoutRequest> dialout;
  std::optional<BackendRoomTransientRequest> transient;
  int64_t received = 0;  // receive time, Unix nanoseconds

  // Carried inside the server only, never encoded.
  std::string roomId;
  backend::BackendPtr backend;

  std::string String() const;
};

#define SIGNALING_SERVER_ROOM_JSON(T)             \
  void WriteJson(api::JsonWriter& w, const T& v); \
  Status ReadJson(api::JsonValue& v, T& out);

SIGNALING_SERVER_ROOM_JSON(BackendRoomInviteRequest)
SIGNALING_SERVER_ROOM_JSON(BackendRoomDisinviteRequest)
SIGNALING_SERVER_ROOM_JSON(BackendRoomUpdateRequest)
SIGNALING_SERVER_ROOM_JSON(BackendRoomDeleteRequest)
SIGNALING_SERVER_ROOM_JSON(BackendRoomInCallRequest)
SIGNALING_SERVER_ROOM_JSON(BackendRoomParticipantsRequest)
SIGNALING_SERVER_ROOM_JSON(BackendRoomMessageRequest)
SIGNALING_SERVER_ROOM_JSON(BackendRoomSwitchToMessageRequest)
SIGNALING_SERVER_ROOM_JSON(BackendRoomDialoutRequest)
SIGNALING_SERVER_ROOM_JSON(BackendRoomTransientRequest)
SIGNALING_SERVER_ROOM_JSON(BackendServerRoomRequest)

#undef SIGNALING_SERVER_ROOM_JSON

}  // namespace signaling::server
