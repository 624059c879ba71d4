#pragma once

// Records of the Janus JSON API as the gateway reads and writes them.
//
// Every incoming message is read first as an envelope ("janus", "transaction",
// "session_id", "sender") and then as the record of its kind; one `Message`
// holds whichever fields its kind carries. Plugin data and JSEP bodies stay
// the exact bytes Janus sent: the layers above relay them or decode only
// what they need.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "internal/error.h"

namespace signaling::janus {

using api::RawJson;

// Error kinds of this module.
inline constexpr std::string_view kErrJanus = "janus.error";              // an "error" reply
inline constexpr std::string_view kErrUnknownKind = "janus.unknown_kind";  // message kind not known
inline constexpr std::string_view kErrNotConnected = "janus.not_connected";
inline constexpr std::string_view kErrTimeout = "janus.timeout";
inline constexpr std::string_view kErrUnexpected = "janus.unexpected";

// Janus error codes the layers above test for.
inline constexpr int64_t kErrorNoSuchSession = 458;
inline constexpr int64_t kErrorNoSuchHandle = 459;
// The code of the error that fails pending requests when the connection is
// gone ("cancelled").
inline constexpr int64_t kErrorCancelled = 500;

enum class MessageKind {
  kError,
  kSuccess,
  kDetached,
  kServerInfo,
  kAck,
  kEvent,
  kWebrtcUp,
  kMedia,
  kHangup,
  kSlowLink,
  kTimeout,
  kTrickle,
};

// KindFromName maps a "janus" value to its kind; empty for unknown ones.
std::optional<MessageKind> KindFromName(std::string_view name);
std::string_view KindName(MessageKind kind);

// PluginInfo describes a plugin, transport or event handler in "info".
struct PluginInfo {
  std::string name;
  std::string author;
  std::string description;
  int64_t version = 0;
  std::string version_string;
};

struct InfoDependencies {
  std::string glib2;
  std::string jansson;
  std::string libnice;
  std::string libsrtp;
  std::string libcurl;  // omitted when empty
  std::string crypto;
};

// InfoMsg is the reply to "info" (kind "server_info").
struct InfoMsg {
  std::string name;
  int64_t version = 0;  // 1100 for 1.1.0
  std::string version_string;
  std::string author;
  bool data_channels = false;   // "data_channels"
  bool event_handlers = false;  // "event_handlers"
  bool ipv6 = false;
  std::string local_ip;       // "local-ip"
  bool ice_tcp = false;       // "ice-tcp"
  bool full_trickle = false;  // "full-trickle"
  std::map<std::string, PluginInfo> transports;
  std::map<std::string, PluginInfo> plugins;
  std::map<std::string, PluginInfo> events;
  InfoDependencies dependencies;
};

// ErrorInfo is the "error" object of an error reply; an error reply turned
// into an Error carries it as its detail (see ErrorCode).
struct ErrorInfo {
  int64_t code = 0;
  std::string reason;
};

struct PluginData {
  std::string plugin;
  RawJson data;  // a JSON object, as received
};

// TrickleCandidate is the "candidate" of a "trickle" that Janus sends.
struct TrickleCandidate {
  std::string sdpMid;
  int64_t sdpMLineIndex = 0;
  std::string candidate;
  bool completed = false;  // omitted when false; true ends the candidates
};

// Message is one decoded incoming message. Only the fields of its kind are
// read:
//   error       error, session_id, sender
//   success     data_id ("data"."id"), plugindata, session_id, sender
//   server_info info
//   event       plugindata, jsep, session_id, sender
//   webrtcup    session_id, sender
//   media       type, receiving
//   hangup      reason, session_id, sender
//   slowlink    uplink, lost
//   timeout     session_id
//   trickle     candidate, session_id, sender
//   detached, ack: none beyond the envelope
struct Message {
  MessageKind kind = MessageKind::kAck;
  std::string janus;        // the kind's name
  std::string transaction;  // empty for asynchronous events
  uint64_t session_id = 0;
  uint64_t sender = 0;  // handle id

  ErrorInfo error;
  uint64_t data_id = 0;
  std::optional<PluginData> plugindata;
  RawJson jsep;
  std::shared_ptr<const InfoMsg> info;
  std::string type;  // "media": "audio" or "video"
  bool receiving = false;
  std::string reason;  // "hangup"
  bool uplink = false;
  int64_t lost = 0;
  TrickleCandidate candidate;
};

// DecodeMessage reads one message. Malformed or truncated JSON, a missing or
// unknown "janus" kind (kErrUnknownKind) or a field of the wrong type fail
// with an error naming the problem; unknown keys are skipped.
Result<Message> DecodeMessage(std::string_view data);

// ErrorFromReply turns an "error" reply into an Error whose text is the
// reason and whose detail is the ErrorInfo (kind kErrJanus).
Error ErrorFromReply(const ErrorInfo& info);
// ErrorCode returns the Janus error code carried by err (through any
// wraps), 0 when it is no Janus error reply.
int64_t ErrorCode(const Error& err);

// Readers of the records (also used by tests and the fuzz target).
Status ReadJson(api::JsonValue& v, PluginInfo& out);
Status ReadJson(api::JsonValue& v, InfoDependencies& out);
Status ReadJson(api::JsonValue& v, InfoMsg& out);
Status ReadJson(api::JsonValue& v, ErrorInfo& out);
Status ReadJson(api::JsonValue& v, PluginData& out);
Status ReadJson(api::JsonValue& v, TrickleCandidate& out);

// Writers: the candidate as Janus sends it (what "trickle" relays).
void WriteJson(api::JsonWriter& w, const TrickleCandidate& c);

// Request is one request to Janus. "janus" and "transaction" are always
// written; "session_id" and "handle_id" when not zero; "plugin" when not
// empty; "body", "jsep" and "candidate" (raw JSON) when not empty.
struct Request {
  std::string janus;
  uint64_t session_id = 0;
  uint64_t handle_id = 0;
  std::string plugin;
  RawJson body;
  RawJson jsep;
  RawJson candidate;
};

// EncodeRequest writes the request with the given transaction id.
std::string EncodeRequest(const Request& request, uint64_t transaction);

}  // namespace signaling::janus
