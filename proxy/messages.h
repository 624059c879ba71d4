#pragma once

// Records of the proxy protocol: the WebSocket protocol between a signaling
// server (or another proxy) and the proxy program in front of a Janus
// server. One text frame carries one JSON object: a ClientMessage from the
// connecting side, a ServerMessage from the proxy. Keys are written in
// declaration order, empty "omitempty" values are left out, unknown keys
// are skipped on reading and null leaves a field unset.
//
//   proxy::ClientMessage msg;
//   if (auto st = proxy::DecodeClientMessage(bytes, msg); !st) ... InvalidFormat()
//   if (auto st = msg.CheckValid(); !st) ... InvalidFormat() with msg.id
//   std::string frame = api::ToJson(proxy::NewErrorServerMessage(msg, proxy::UnknownClient()));
//
// Several records share their names with records of the signaling protocol
// (api/signaling.h); they are records of their own. api::Error and
// api::WelcomeServerMessage are used as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "api/bandwidth.h"
#include "api/json.h"
#include "api/signaling.h"
#include "internal/error.h"
#include "sfu/sfu.h"

namespace signaling::proxy {

using api::ReadJson;
using api::WriteJson;

using PublicSessionId = api::PublicSessionId;

inline constexpr std::string_view kVersion = "1.0";
// The one feature a proxy announces in its hello answer.
inline constexpr std::string_view kFeatureRemoteStreams = "remote-streams";

// Reasons of a "bye" sent by the proxy.
inline constexpr std::string_view kByeSessionResumed = "session_resumed";
inline constexpr std::string_view kByeSessionExpired = "session_expired";
inline constexpr std::string_view kByeSessionClosed = "session_closed";

// ----------------------------------------------------------------------------
// Errors answered to clients.

api::Error InvalidFormat();          // "invalid_format"
api::Error HelloExpected();          // "hello_expected"
api::Error NoSuchSession();          // "no_such_session"
api::Error AuthFailed();             // "auth_failed"
api::Error TokenExpired();           // "token_expired"
api::Error TokenNotValidYet();       // "token_not_valid_yet"
api::Error UnsupportedMessage();     // "bad_request": a message type a session cannot send
api::Error UnsupportedCommand();     // "bad_request": an unknown command
api::Error UnknownClient();          // "unknown_client"
api::Error UnsupportedPayload();     // "unsupported_payload"
api::Error TimeoutCreatingPublisher();
api::Error TimeoutCreatingSubscriber();
api::Error ShutdownScheduled();      // "shutdown_scheduled"
api::Error RemoteSubscribersNotSupported();  // "unsupported_subscriber"

// ----------------------------------------------------------------------------
// Records.

struct HelloClientMessage {
  std::string version;
  PublicSessionId resume_id;          // "resumeid"; empty for a new session
  std::vector<std::string> features;  // omitempty
  std::string token;                  // required without "resumeid"

  Status CheckValid() const;
};

struct HelloServerMessage {
  std::string version;
  PublicSessionId session_id;  // "sessionid"
  std::optional<api::WelcomeServerMessage> server;
};

struct ByeClientMessage {
  Status CheckValid() const { return Ok(); }
};

struct ByeServerMessage {
  std::string reason;
};

struct CommandClientMessage {
  std::string type;
  std::string sid;           // omitempty
  std::string stream_type;   // "streamType", omitempty
  PublicSessionId publisher_id;  // "publisherId", omitempty
  std::string client_id;     // "clientId", omitempty
  api::Bandwidth bitrate;    // omitempty
  sfu::MediaType media_types = 0;  // "mediatypes", omitempty
  std::optional<sfu::NewPublisherSettings> publisher_settings;  // "publisherSettings"
  std::string remote_url;    // "remoteUrl", omitempty
  std::string remote_token;  // "remoteToken", omitempty
  std::string hostname;      // omitempty
  int64_t port = 0;          // omitempty
  int64_t rtcp_port = 0;     // "rtcpPort", omitempty

  // Set by CheckValid when "remoteUrl" is given.
  std::optional<boost::urls::url> parsed_remote_url;

  Status CheckValid();
};

// The streams of a publisher are the media layer's records.
using sfu::PublisherStream;

struct CommandServerMessage {
  std::string id;   // omitempty
  std::string sid;  // omitempty
  api::Bandwidth bitrate;                // omitempty
  std::vector<PublisherStream> streams;  // omitempty
};

struct PayloadClientMessage {
  std::string type;
  std::string client_id;  // "clientId"
  std::string sid;        // omitempty
  api::StringMap payload; // omitempty

  Status CheckValid() const;
};

struct PayloadServerMessage {
  std::string type;
  std::string client_id;                 // "clientId"
  std::optional<api::StringMap> payload; // written as null when absent
};

struct EventServerBandwidth {
  std::optional<double> incoming;  // percent of the incoming limit; absent without a limit
  std::optional<double> outgoing;
  api::Bandwidth received;  // omitempty
  api::Bandwidth sent;      // omitempty

  // Whether more may come in / go out: no limit, or below 100 percent.
  bool AllowIncoming() const { return !incoming || *incoming < 100; }
  bool AllowOutgoing() const { return !outgoing || *outgoing < 100; }
  // "bandwidth: incoming=12.500%, outgoing=unlimited"
  std::string String() const;
};

struct EventServerMessage {
  std::string type;
  std::string client_id;  // "clientId", omitempty
  uint64_t load = 0;      // omitempty
  std::string sid;        // omitempty
  std::optional<EventServerBandwidth> bandwidth;
};

struct ClientMessage {
  std::string id;  // omitempty
  std::string type;
  std::optional<HelloClientMessage> hello;
  std::optional<ByeClientMessage> bye;
  std::optional<CommandClientMessage> command;
  std::optional<PayloadClientMessage> payload;

  // CheckValid returns the first validation failure; its text is for logs,
  // the client is answered InvalidFormat().
  Status CheckValid();
  std::string String() const;
};

struct ServerMessage {
  std::string id;  // omitempty
  std::string type;
  std::optional<api::Error> error;
  std::optional<HelloServerMessage> hello;
  std::optional<ByeServerMessage> bye;
  std::optional<CommandServerMessage> command;
  std::optional<PayloadServerMessage> payload;
  std::optional<EventServerMessage> event;

  // The connection closes once a "bye" is written.
  bool CloseAfterSend() const { return type == "bye"; }
  std::string String() const;
};

ServerMessage NewErrorServerMessage(const ClientMessage& request, api::Error error);
// An "internal_error" with the failure's text, or the api::Error the
// failure carries.
ServerMessage NewWrappedErrorServerMessage(const ClientMessage& request, const signaling::Error& failure);

// TokenClaims are the registered claims of a proxy token; every one is left
// out when empty. "aud" is written as a string when it has one entry.
struct TokenClaims {
  std::string issuer;                 // "iss"
  std::string subject;                // "sub"
  std::vector<std::string> audience;  // "aud"
  std::optional<int64_t> expires_at;  // "exp"
  std::optional<int64_t> not_before;  // "nbf"
  std::optional<int64_t> issued_at;   // "iat"
  std::string id;                     // "jti"

  // "{Issuer:... Subject:...}" for log lines.
  std::string String() const;
};

// InformationEtcd is the value of a proxy's entry in etcd.
struct InformationEtcd {
  std::string address;

  // Requires an address and makes it end with "/".
  Status CheckValid();
};

Status DecodeClientMessage(std::string_view data, ClientMessage& out);
Status DecodeServerMessage(std::string_view data, ServerMessage& out);

#define SIGNALING_PROXY_JSON(T)              \
  void WriteJson(api::JsonWriter& w, const T& v); \
  Status ReadJson(api::JsonValue& v, T& out);

SIGNALING_PROXY_JSON(HelloClientMessage)
SIGNALING_PROXY_JSON(HelloServerMessage)
SIGNALING_PROXY_JSON(ByeClientMessage)
SIGNALING_PROXY_JSON(ByeServerMessage)
SIGNALING_PROXY_JSON(CommandClientMessage)
SIGNALING_PROXY_JSON(CommandServerMessage)
SIGNALING_PROXY_JSON(PayloadClientMessage)
SIGNALING_PROXY_JSON(PayloadServerMessage)
SIGNALING_PROXY_JSON(EventServerBandwidth)
SIGNALING_PROXY_JSON(EventServerMessage)
SIGNALING_PROXY_JSON(ClientMessage)
SIGNALING_PROXY_JSON(ServerMessage)
SIGNALING_PROXY_JSON(TokenClaims)
SIGNALING_PROXY_JSON(InformationEtcd)

#undef SIGNALING_PROXY_JSON

}  // namespace signaling::proxy
