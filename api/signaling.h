#pragma once

// Records of the signaling protocol between clients and the server, with
// their JSON encoding (keys in declaration order, empty optional values left
// out), decoding and validation.
//
// Typical use on the relay path:
//   api::ClientMessage msg;
//   if (auto st = api::DecodeClientMessage(bytes, msg); !st) ... "invalid_format"
//   if (auto st = msg.CheckValid(); !st) ... answer NewWrappedErrorServerMessage
//   api::ServerMessage out{.type = "message"};
//   out.message.emplace().data = std::move(msg.message->data);   // raw bytes
//   std::string frame = api::ToJson(out);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "api/bandwidth.h"
#include "api/json.h"
#include "api/sdp.h"
#include "internal/error.h"

namespace signaling::api {

using PublicSessionId = std::string;
using PrivateSessionId = std::string;
using RoomSessionId = std::string;
using ClientType = std::string;
using Permission = std::string;
using DialoutStatus = std::string;
// StringMap is a free-form JSON object.
using StringMap = boost::json::object;

inline constexpr std::string_view kFederatedRoomSessionIdPrefix = "federated|";
bool IsFederated(std::string_view room_session_id);
std::string_view WithoutFederation(std::string_view room_session_id);

// GetStringMap returns the object stored under key and whether the key was
// present as an object or as null (a null gives an empty map).
std::optional<StringMap> GetStringMap(const StringMap& m, std::string_view key);

inline constexpr std::string_view kHelloClientTypeClient = "client";
inline constexpr std::string_view kHelloClientTypeInternal = "internal";
inline constexpr std::string_view kHelloClientTypeVirtual = "virtual";
inline constexpr std::string_view kHelloClientTypeFederation = "federation";

inline constexpr std::string_view kHelloVersionV1 = "1.0";
inline constexpr std::string_view kHelloVersionV2 = "2.0";

// ----------------------------------------------------------------------------
// Errors.

// Error is the client-visible error record.
struct Error {
  std::string code;
  std::string message;
  RawJson details;

  // Text of the error as a failure: its message.
  const std::string& Text() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

inline constexpr std::string_view kApiErrorKind = "api_error";

Error NewError(std::string code, std::string message);
// NewErrorDetail encodes details (any type with WriteJson) into "details".
template <typename T>
Error NewErrorDetail(std::string code, std::string message, const T& details) {
  Error e{std::move(code), std::move(message), {}};
  std::string raw;
  AppendJson(raw, details);
  e.details = RawJson(std::move(raw));
  return e;
}
Error NewErrorDetail(std::string code, std::string message, const RawJson& details);

// AsFailure wraps an Error record as a failure (text: its message); the
// record is found again with AsErrorType<api::Error>.
signaling::Error AsFailure(const Error& e);
inline signaling::Error AsFailure(std::string code, std::string message) {
  return AsFailure(NewError(std::move(code), std::move(message)));
}
// ToError returns the Error record in the failure's chain, or
// "internal_error" with the failure's text.
Error ToError(const signaling::Error& failure);

void WriteJson(JsonWriter& w, const Error& v);
Status ReadJson(JsonValue& v, Error& out);

// ----------------------------------------------------------------------------
// Features.

// Features sent to clients of type "client" and "federation".
const std::vector<std::string>& DefaultFeatures();
// Features sent to internal clients.
const std::vector<std::string>& DefaultFeaturesInternal();
// Features of the "welcome" message.
const std::vector<std::string>& DefaultWelcomeFeatures();
// Features added while a media server layer is present.
const std::vector<std::string>& McuFeatures();

// HasFeature is true if an element, trimmed of white space, equals name.
bool HasFeature(const std::vector<std::string>& features, std::string_view name);

// ----------------------------------------------------------------------------
// Hello.

struct ClientTypeInternalAuthParams {
  std::string random;
  std::string token;
  std::string backend;
  // After CheckValid: the parsed, canonical backend URL.
  std::optional<boost::urls::url> parsed_backend;

  Status CheckValid();
};

struct HelloV2AuthParams {
  std::string token;
  Status CheckValid() const;
};
struct FederationAuthParams {
  std::string token;
  Status CheckValid() const;
};

struct HelloClientMessageAuth {
  ClientType type;  // omitempty
  RawJson params;
  std::string url;

  // Filled by validation.
  std::optional<boost::urls::url> parsed_url;
  std::optional<ClientTypeInternalAuthParams> internal_params;
  std::optional<HelloV2AuthParams> hello_v2_params;
  std::optional<FederationAuthParams> federation_params;
};

struct HelloClientMessage {
  std::string version;
  PrivateSessionId resume_id;
  std::vector<std::string> features;  // omitempty
  std::optional<HelloClientMessageAuth> auth;

  Status CheckValid();
};

struct WelcomeServerMessage {
  std::string version;
  std::vector<std::string> features;  // omitempty, sorted
  std::string country;                // omitempty

  void AddFeature(std::initializer_list<std::string_view> names);
  void RemoveFeature(std::initializer_list<std::string_view> names);
  bool HasFeature(std::string_view name) const { return api::HasFeature(features, name); }
};
WelcomeServerMessage NewWelcomeServerMessage(std::string version, std::vector<std::string> features);

struct HelloServerMessage {
  std::string version;
  PublicSessionId session_id;
  PrivateSessionId resume_id;
  std::string user_id;
  std::optional<WelcomeServerMessage> server;
};

struct ByeClientMessage {};
struct ByeServerMessage {
  std::string reason;
};

// ----------------------------------------------------------------------------
// Room.

struct RoomFederationMessage {
  std::string signaling_url;  // "signaling"
  std::string url;
  std::string room_id;  // omitempty
  std::string token;

  // Filled by validation.
  std::optional<boost::urls::url> parsed_signaling_url;
  std::optional<boost::urls::url> parsed_url;

  Status CheckValid();
};

struct RoomClientMessage {
  std::string room_id;
  RoomSessionId session_id;  // omitempty
  std::optional<RoomFederationMessage> federation;
};

struct RoomBandwidth {
  Bandwidth max_stream_bitrate;
  Bandwidth max_screen_bitrate;
};

struct RoomServerMessage {
  std::string room_id;
  RawJson properties;  // omitempty
  std::optional<RoomBandwidth> bandwidth;
};

struct RoomErrorDetails {
  std::optional<RoomServerMessage> room;
};

// ----------------------------------------------------------------------------
// Messages and control.

inline constexpr std::string_view kRecipientTypeSession = "session";
inline constexpr std::string_view kRecipientTypeUser = "user";
inline constexpr std::string_view kRecipientTypeRoom = "room";
inline constexpr std::string_view kRecipientTypeCall = "call";

struct MessageClientMessageRecipient {
  std::string type;
  PublicSessionId session_id;  // omitempty
  std::string user_id;         // omitempty
};

struct MessageClientMessage {
  MessageClientMessageRecipient recipient;
  RawJson data;

  Status CheckValid() const;
};
struct ControlClientMessage : MessageClientMessage {};

struct MessageServerMessageSender {
  std::string type;
  PublicSessionId session_id;  // omitempty
  std::string user_id;         // omitempty
};

struct MessageServerMessage {
  MessageServerMessageSender sender;
  std::optional<MessageClientMessageRecipient> recipient;
  RawJson data;
};
struct ControlServerMessage : MessageServerMessage {};

// MessageServerMessageData is the only part of a payload read to know its kind.
struct MessageServerMessageData {
  std::string type;
};

// Media negotiation payload.
struct MessageClientMessageData {
  std::string type;
  std::string sid;
  std::string room_type;  // "roomType"
  StringMap payload;
  Bandwidth bitrate;        // omitempty
  std::string audio_codec;  // omitempty
  std::string video_codec;  // omitempty
  std::string vp9_profile;  // omitempty
  std::string h264_profile; // omitempty

  // Filled by validation.
  std::optional<SessionDescription> offer_sdp;
  std::optional<SessionDescription> answer_sdp;
  std::optional<IceCandidate> candidate;

  Status CheckValid();
  std::string String() const;
};

struct AnswerOfferMessage {
  PublicSessionId to;
  PublicSessionId from;
  std::string type;
  std::string room_type;  // "roomType"
  StringMap payload;
  std::string sid;  // omitempty
};

// ----------------------------------------------------------------------------
// Events.

struct EventServerMessageSessionEntry {
  PublicSessionId session_id;
  std::string user_id;
  std::vector<std::string> features;  // omitempty
  RawJson user;                       // omitempty
  RoomSessionId room_session_id;      // omitempty
  bool federated = false;             // omitempty

  EventServerMessageSessionEntry Clone() const { return *this; }
};

struct EventServerMessageSwitchTo {
  std::string room_id;
  RawJson details;  // omitempty
};

struct RoomEventServerMessage {
  std::string room_id;
  RawJson properties;              // omitempty
  RawJson in_call;                 // "incall", omitempty
  std::vector<StringMap> changed;  // omitempty
  std::vector<StringMap> users;    // omitempty
  bool all = false;                // omitempty

  std::string String() const;
};

struct RoomDisinviteEventServerMessage : RoomEventServerMessage {
  std::string reason;
};

struct RoomFlagsServerMessage {
  std::string room_id;
  PublicSessionId session_id;
  uint32_t flags = 0;
};

struct RoomEventMessageDataChat {
  bool refresh = false;           // omitempty
  RawJson comment;                // omitempty
  std::vector<RawJson> comments;  // omitempty

  bool HasComment() const;
};

struct RoomEventMessageData {
  std::string type;
  std::optional<RoomEventMessageDataChat> chat;
};

struct RoomEventMessage {
  std::string room_id;
  RawJson data;  // omitempty

  // GetData decodes "data"; no data gives nothing and no error.
  Result<std::optional<RoomEventMessageData>> GetData() const;
};

struct EventServerMessage {
  std::string target;
  std::string type;
  std::vector<EventServerMessageSessionEntry> join;    // omitempty
  std::vector<PublicSessionId> leave;                  // omitempty
  std::vector<EventServerMessageSessionEntry> change;  // omitempty
  std::optional<EventServerMessageSwitchTo> switch_to;
  bool resumed = false;  // omitempty
  std::optional<RoomEventServerMessage> invite;
  std::optional<RoomDisinviteEventServerMessage> disinvite;
  std::optional<RoomEventServerMessage> update;
  std::optional<RoomFlagsServerMessage> flags;
  std::optional<RoomEventMessage> message;

  std::string String() const;
};

// ----------------------------------------------------------------------------
// Transient data.

struct TransientDataClientMessage {
  std::string type;
  std::string key;   // omitempty
  RawJson value;     // omitempty
  int64_t ttl = 0;   // nanoseconds, omitempty

  Status CheckValid() const;
};

struct TransientDataServerMessage {
  std::string type;
  std::string key;                 // omitempty
  boost::json::value old_value;    // "oldvalue", omitempty (null)
  boost::json::value value;        // omitempty (null)
  std::optional<StringMap> data;   // omitempty (absent or empty)
};

// ----------------------------------------------------------------------------
// Internal messages.

struct CommonSessionInternalClientMessage {
  PublicSessionId session_id;
  std::string room_id;

  Status CheckValid() const;
};

struct AddSessionOptions {
  std::string actor_id;    // "actorId", omitempty
  std::string actor_type;  // "actorType", omitempty
};

struct AddSessionInternalClientMessage : CommonSessionInternalClientMessage {
  std::string user_id;            // omitempty
  RawJson user;                   // omitempty
  uint32_t flags = 0;             // omitempty
  std::optional<int64_t> in_call; // "incall"
  std::optional<AddSessionOptions> options;
};

struct UpdateSessionInternalClientMessage : CommonSessionInternalClientMessage {
  std::optional<uint32_t> flags;
  std::optional<int64_t> in_call;  // "incall"
};

struct RemoveSessionInternalClientMessage : CommonSessionInternalClientMessage {
  std::string user_id;  // omitempty
};

struct InCallInternalClientMessage {
  int64_t in_call = 0;  // "incall"
  Status CheckValid() const { return Ok(); }
};

struct DialoutStatusInternalClientMessage {
  std::string call_id;  // "callid"
  DialoutStatus status;
  std::string cause;    // omitempty
  int64_t code = 0;     // omitempty
  std::string message;  // omitempty
};

struct DialoutInternalClientMessage {
  std::string type;
  std::string room_id;  // omitempty
  std::optional<Error> error;
  std::optional<DialoutStatusInternalClientMessage> status;

  Status CheckValid() const;
};

struct InternalClientMessage {
  std::string type;
  std::optional<AddSessionInternalClientMessage> add_session;
  std::optional<UpdateSessionInternalClientMessage> update_session;
  std::optional<RemoveSessionInternalClientMessage> remove_session;
  std::optional<InCallInternalClientMessage> in_call;
  std::optional<DialoutInternalClientMessage> dialout;

  Status CheckValid() const;
};

struct InternalServerDialoutRequestContents {
  std::string number;
  RawJson options;  // omitempty
};

struct InternalServerDialoutRequest {
  std::string room_id;
  std::string backend;
  InternalServerDialoutRequestContents request;
};

struct InternalServerMessage {
  std::string type;
  std::optional<InternalServerDialoutRequest> dialout;
};

// ----------------------------------------------------------------------------
// Envelopes.

struct ClientMessage {
  std::string id;  // omitempty
  std::string type;
  std::optional<HelloClientMessage> hello;
  std::optional<ByeClientMessage> bye;
  std::optional<RoomClientMessage> room;
  std::optional<MessageClientMessage> message;
  std::optional<ControlClientMessage> control;
  std::optional<InternalClientMessage> internal;
  std::optional<TransientDataClientMessage> transient;

  // CheckValid returns the first validation failure; failures that the
  // client sees as a specific code carry an api::Error (AsErrorType).
  Status CheckValid();
  std::string String() const;
};

struct ServerMessage {
  std::string id;  // omitempty
  std::string type;
  std::optional<Error> error;
  std::optional<WelcomeServerMessage> welcome;
  std::optional<HelloServerMessage> hello;
  std::optional<ByeServerMessage> bye;
  std::optional<RoomServerMessage> room;
  std::optional<MessageServerMessage> message;
  std::optional<ControlServerMessage> control;
  std::optional<EventServerMessage> event;
  std::optional<TransientDataServerMessage> transient;
  std::optional<InternalServerMessage> internal;
  std::optional<DialoutInternalClientMessage> dialout;

  // CloseAfterSend: the connection is closed after this message (a bye, or
  // a "roomlist" "disinvite" for the room the session is in; session_room_id
  // is empty when the session is in no room).
  bool CloseAfterSend(std::string_view session_room_id) const;
  bool IsChatRefresh() const;
  bool IsParticipantsUpdate() const;
  std::string String() const;
};

ServerMessage NewErrorServerMessage(const ClientMessage& request, Error error);
ServerMessage NewWrappedErrorServerMessage(const ClientMessage& request,
                                           const signaling::Error& failure);

// Decoding of a whole client or server message.
Status DecodeClientMessage(std::string_view data, ClientMessage& out);
Status DecodeServerMessage(std::string_view data, ServerMessage& out);

// ----------------------------------------------------------------------------
// JSON of every record.

#define SIGNALING_API_JSON(T)                    \
  void WriteJson(JsonWriter& w, const T& v);     \
  Status ReadJson(JsonValue& v, T& out);

SIGNALING_API_JSON(ClientTypeInternalAuthParams)
SIGNALING_API_JSON(HelloV2AuthParams)
SIGNALING_API_JSON(FederationAuthParams)
SIGNALING_API_JSON(HelloClientMessageAuth)
SIGNALING_API_JSON(HelloClientMessage)
SIGNALING_API_JSON(WelcomeServerMessage)
SIGNALING_API_JSON(HelloServerMessage)
SIGNALING_API_JSON(ByeClientMessage)
SIGNALING_API_JSON(ByeServerMessage)
SIGNALING_API_JSON(RoomFederationMessage)
SIGNALING_API_JSON(RoomClientMessage)
SIGNALING_API_JSON(RoomBandwidth)
SIGNALING_API_JSON(RoomServerMessage)
SIGNALING_API_JSON(RoomErrorDetails)
SIGNALING_API_JSON(MessageClientMessageRecipient)
SIGNALING_API_JSON(MessageClientMessage)
SIGNALING_API_JSON(MessageServerMessageSender)
SIGNALING_API_JSON(MessageServerMessage)
SIGNALING_API_JSON(MessageServerMessageData)
SIGNALING_API_JSON(MessageClientMessageData)
SIGNALING_API_JSON(AnswerOfferMessage)
SIGNALING_API_JSON(EventServerMessageSessionEntry)
SIGNALING_API_JSON(EventServerMessageSwitchTo)
SIGNALING_API_JSON(RoomEventServerMessage)
SIGNALING_API_JSON(RoomDisinviteEventServerMessage)
SIGNALING_API_JSON(RoomFlagsServerMessage)
SIGNALING_API_JSON(RoomEventMessageDataChat)
SIGNALING_API_JSON(RoomEventMessageData)
SIGNALING_API_JSON(RoomEventMessage)
SIGNALING_API_JSON(EventServerMessage)
SIGNALING_API_JSON(TransientDataClientMessage)
SIGNALING_API_JSON(TransientDataServerMessage)
SIGNALING_API_JSON(AddSessionOptions)
SIGNALING_API_JSON(AddSessionInternalClientMessage)
SIGNALING_API_JSON(UpdateSessionInternalClientMessage)
SIGNALING_API_JSON(RemoveSessionInternalClientMessage)
SIGNALING_API_JSON(InCallInternalClientMessage)
SIGNALING_API_JSON(DialoutStatusInternalClientMessage)
SIGNALING_API_JSON(DialoutInternalClientMessage)
SIGNALING_API_JSON(InternalClientMessage)
SIGNALING_API_JSON(InternalServerDialoutRequestContents)
SIGNALING_API_JSON(InternalServerDialoutRequest)
SIGNALING_API_JSON(InternalServerMessage)
SIGNALING_API_JSON(ClientMessage)
SIGNALING_API_JSON(ServerMessage)

#undef SIGNALING_API_JSON

// The derived records share the encoding of their base.
inline void WriteJson(JsonWriter& w, const ControlClientMessage& v) {
  WriteJson(w, static_cast<const MessageClientMessage&>(v));
}
inline Status ReadJson(JsonValue& v, ControlClientMessage& out) {
  return ReadJson(v, static_cast<MessageClientMessage&>(out));
}
inline void WriteJson(JsonWriter& w, const ControlServerMessage& v) {
  WriteJson(w, static_cast<const MessageServerMessage&>(v));
}
inline Status ReadJson(JsonValue& v, ControlServerMessage& out) {
  return ReadJson(v, static_cast<MessageServerMessage&>(out));
}

}  // namespace signaling::api
