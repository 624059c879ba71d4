#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/signaling.h"
#include "internal/context.h"
#include "internal/error.h"
#include "server/session.h"

namespace signaling::server {

// Text of the error for a room session id that no server knows.
inline constexpr std::string_view kErrUnknownRoomSessionId = "unknown room session id";
inline constexpr std::string_view kErrKindUnknownRoomSessionId = "server.unknown_room_session_id";

Error ErrNoSuchRoomSession();

// RoomSessions maps the room session ids that the backend assigns to the
// server's public session ids.
class RoomSessions {
 public:
  virtual ~RoomSessions() = default;
  virtual Status SetRoomSession(const Session& session, const api::RoomSessionId& roomSessionId) = 0;
  virtual void DeleteRoomSession(const Session& session) = 0;
  virtual Result<api::PublicSessionId> GetSessionId(const api::RoomSessionId& roomSessionId) const = 0;
  virtual boost::asio::awaitable<Result<api::PublicSessionId>> LookupSessionId(
      Context ctx, api::RoomSessionId roomSessionId, std::string disconnectReason) = 0;
};

}  // namespace signaling::server
