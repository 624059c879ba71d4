#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/json.h"
#include "api/signaling.h"
#include "internal/error.h"

namespace signaling::events {

// Send times are kept in whole microseconds.
using SendTime = std::chrono::sys_time<std::chrono::microseconds>;

// NowSendTime is the current time truncated to whole microseconds.
SendTime NowSendTime();
// FormatSendTime writes RFC 3339 in UTC with the fraction that is needed
// ("2024-05-06T07:08:09.123456Z", "2024-05-06T07:08:09Z").
std::string FormatSendTime(SendTime t);
// ParseSendTime reads RFC 3339 with any offset; digits below the
// microsecond are dropped. Times outside the years 0000 to 9999 in UTC,
// which FormatSendTime cannot write, are refused.
Result<SendTime> ParseSendTime(std::string_view text);

inline constexpr std::string_view kAsyncRoomMessageSessionJoined = "sessionjoined";

struct AsyncRoomMessage {
  std::string type;
  api::PublicSessionId session_id;  // "sessionid", omitempty
  api::ClientType client_type;      // "clienttype", omitempty
};

struct SendOfferMessage {
  std::string message_id;           // "messageid", omitempty
  api::PublicSessionId session_id;  // "sessionid"
  std::optional<api::MessageClientMessageData> data;
};

// AsyncMessage is the one record that travels on all bus subjects.
struct AsyncMessage {
  SendTime send_time{};  // "sendtime", set on publishing
  std::string type;      // "message", "room", "permissions", "asyncroom", "sendoffer"
  std::optional<api::ServerMessage> message;
  // The backend's room request, kept as its exact bytes; the room decodes
  // it with the backend API's record.
  api::RawJson room;
  std::vector<api::Permission> permissions;  // omitempty
  std::optional<AsyncRoomMessage> async_room;  // "asyncroom"
  std::optional<SendOfferMessage> send_offer;  // "sendoffer"
  std::string id;                              // written also when empty

  // The JSON text, for logs.
  std::string String() const;
};

void WriteJson(api::JsonWriter& w, const AsyncRoomMessage& v);
Status ReadJson(api::JsonValue& v, AsyncRoomMessage& out);
void WriteJson(api::JsonWriter& w, const SendOfferMessage& v);
Status ReadJson(api::JsonValue& v, SendOfferMessage& out);
void WriteJson(api::JsonWriter& w, const AsyncMessage& v);
Status ReadJson(api::JsonValue& v, AsyncMessage& out);

}  // namespace signaling::events
