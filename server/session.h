#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "api/signaling.h"
#include "api/transient_data.h"
#include "backend/backend.h"

namespace signaling::server {

// Client types of sessions.
inline constexpr std::string_view kClientTypeClient = "client";
inline constexpr std::string_view kClientTypeInternal = "internal";
inline constexpr std::string_view kClientTypeVirtual = "virtual";
inline constexpr std::string_view kClientTypeFederation = "federation";

// In-call flags: the bit with value 1 means in the call.
inline constexpr int kFlagInCall = 1;

// Change flags of NotifySessionChanged.
inline constexpr uint32_t kSessionChangeFlags = 1;
inline constexpr uint32_t kSessionChangeInCall = 2;

// Session is what rooms and the room-session registry need of a session.
// Client sessions (client types "client", "internal" and "federation") and
// virtual sessions (client type "virtual") implement it. A session's
// SendMessage (from TransientListener) delivers a message directly to its
// client; it returns false when the message could not be queued.
//
// All methods are called without any room lock held and must not block.
// A client session answers HasPermission on its own loop only; every other
// method may be called from any loop (what changes the session hops to its
// loop itself).
class Session : public api::TransientListener {
 public:
  ~Session() override = default;

  virtual const api::PublicSessionId& PublicId() const = 0;
  virtual api::ClientType ClientType() const = 0;
  virtual std::string UserId() const = 0;
  // UserData is the raw JSON "user" the backend gave; empty when none.
  virtual api::RawJson UserData() const = 0;
  virtual std::string BackendUrl() const = 0;
  virtual backend::BackendPtr Backend() const = 0;
  virtual bool HasPermission(std::string_view permission) const = 0;

  // LeaveRoom takes the session out of its room, telling the backend when
  // notify is set.
  virtual void LeaveRoom(bool notify) = 0;

  // GetInCall is the session's in-call value; none for sessions that have
  // no such value.
  virtual std::optional<int> GetInCall() const = 0;

  // Client sessions only (defaults for other kinds).
  virtual std::vector<std::string> GetFeatures() const { return {}; }
  virtual api::RoomSessionId RoomSessionId() const { return {}; }
  // LeaveCall tells a client session that it is no longer in the call
  // (it closes its publishers and subscribers).
  virtual void LeaveCall() {}

  // Virtual sessions only: their flags.
  virtual uint32_t GetFlags() const { return 0; }

  bool IsVirtual() const { return ClientType() == kClientTypeVirtual; }
  bool IsInternal() const { return ClientType() == kClientTypeInternal; }
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace signaling::server
