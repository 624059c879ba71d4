/*
 * Converts the proxy protocol's records to and from JSON, validates decoded requests and builds
 * error replies. An incoming frame passes through DecodeClientMessage, which descends through the
 * nested ReadJson overloads, and then needs CheckValid, because decoding does not report missing
 * fields. Writing runs the other way, with small helpers deciding whether an empty value keeps its
 * key. The writer and reader of a record must use the same key names, since a key that no reader
 * matches is skipped without an error.
 */
#include "proxy/messages.h"

#include <cstdio>

#include <boost/url/parse.hpp>

namespace signaling::proxy {

namespace {

// Field writers: the *O variants leave out empty values.
void S(api::JsonWriter& w, std::string_view k, std::string_view v) {
  w.Key(k);
  w.String(v);
}
void SO(api::JsonWriter& w, std::string_view k, std::string_view v) {
  if (!v.empty()) S(w, k, v);
}
// Dropping zero loses nothing for fields that default to zero: the reader leaves them untouched,
// so they come back as zero.
void UO(api::JsonWriter& w, std::string_view k, uint64_t v) {
  if (v == 0) return;
  w.Key(k);
  w.Uint(v);
}
void I(api::JsonWriter& w, std::string_view k, int64_t v) {
  w.Key(k);
  w.Int(v);
}
// Only zero is dropped; a negative number is still written.
void IO(api::JsonWriter& w, std::string_view k, int64_t v) {
  if (v != 0) I(w, k, v);
}
// Tests presence, not content: a set but empty record is still written, so a set "bye" becomes
// "bye":{}. The WriteJson overload is chosen by T.
template <typename T>
void Opt(api::JsonWriter& w, std::string_view k, const std::optional<T>& v) {
  if (!v) return;
  w.Key(k);
  WriteJson(w, *v);
}
// An empty list and a missing one look the same to the receiver, because neither writes the key.
template <typename T>
void ListO(api::JsonWriter& w, std::string_view k, const std::vector<T>& v) {
  if (v.empty()) return;
  w.Key(k);
  WriteJson(w, v);
}

// Needs key, val and out in the enclosing scope. On a match it returns from the enclosing lambda
// with the result of the ReadJson overload for the member's type, so a bad value ends that
// callback with its error and later FIELD lines are not tried.
#define FIELD(name, member) \
  if (key == name) return ReadJson(val, out.member)

}  // namespace

// ----------------------------------------------------------------------------
// Errors.

api::Error InvalidFormat() { return api::NewError("invalid_format", "Invalid data format."); }
api::Error HelloExpected() { return api::NewError("hello_expected", "Expected Hello request."); }
api::Error NoSuchSession() { return api::NewError("no_such_session", "The session to resume does not exist."); }
api::Error AuthFailed() { return api::NewError("auth_failed", "The token could not be authenticated."); }
api::Error TokenExpired() { return api::NewError("token_expired", "The token is expired."); }
api::Error TokenNotValidYet() { return api::NewError("token_not_valid_yet", "The token is not valid yet."); }
// Shares its code with UnsupportedCommand, so only the text tells the two apart. The two creation
// timeouts below share "timeout" in the same way.
api::Error UnsupportedMessage() { return api::NewError("bad_request", "Unsupported message received."); }
api::Error UnsupportedCommand() { return api::NewError("bad_request", "Unsupported command received."); }
api::Error UnknownClient() { return api::NewError("unknown_client", "Unknown client id given."); }
api::Error UnsupportedPayload() { return api::NewError("unsupported_payload", "Unsupported payload type."); }
api::Error TimeoutCreatingPublisher() { return api::NewError("timeout", "Timeout creating publisher."); }
api::Error TimeoutCreatingSubscriber() { return api::NewError("timeout", "Timeout creating subscriber."); }
api::Error ShutdownScheduled() {
  return api::NewError("shutdown_scheduled", "The server is scheduled to shutdown.");
}
api::Error RemoteSubscribersNotSupported() {
  return api::NewError("unsupported_subscriber", "Remote subscribers are not supported.");
}

// ----------------------------------------------------------------------------
// Validation.

Status HelloClientMessage::CheckValid() const {
  // The version must match exactly; there is no range of accepted versions.
  if (version != kVersion) return Error("unsupported hello version: " + version);
  // Either value is enough at this stage. Whether the session exists or the token verifies is not
  // decided here.
  if (resume_id.empty() && token.empty()) return Error("token missing");
  return Ok();
}

// Checks the fields that each known command needs. An unknown type still returns Ok, so success
// does not mean that the command is supported. The method is not const because it stores the
// parsed remote URL.
Status CommandClientMessage::CheckValid() {
  if (type.empty()) return Error("type missing");
  if (type == "create-publisher") {
    if (stream_type.empty()) return Error("stream type missing");
  } else if (type == "create-subscriber") {
    if (publisher_id.empty()) return Error("publisher id missing");
    if (stream_type.empty()) return Error("stream type missing");
    if (!remote_url.empty()) {
      // A remote URL is accepted only together with a token; without a URL the token is not looked
      // at.
      if (remote_token.empty()) return Error("remote token missing");
      // A URI reference may also be relative, so a successful parse does not guarantee a scheme or
      // a host.
      auto parsed = boost::urls::parse_uri_reference(remote_url);
      if (!parsed) {
        return Error::Wrap("invalid remote url: ",
                           Error("parse \"" + remote_url + "\": " + parsed.error().message()));
      }
      // The parse result is a view into remote_url. Copying it into an owning url keeps it valid
      // when the message is moved or the string changes.
      parsed_remote_url = boost::urls::url(*parsed);
    }
  } else if (type == "delete-publisher" || type == "delete-subscriber") {
    if (client_id.empty()) return Error("client id missing");
  }
  return Ok();
}

Status PayloadClientMessage::CheckValid() const {
  if (type.empty()) return Error("type missing");
  // Only these three types need content; any other type passes with an empty payload, but still
  // needs a client id. A message that lacks both reports the payload first.
  if ((type == "offer" || type == "answer" || type == "candidate") && payload.empty()) {
    return Error("payload missing");
  }
  if (client_id.empty()) return Error("client id missing");
  return Ok();
}

// The type selects which nested record must be present and is checked; records set for other types
// are ignored. "bye" and unknown types return Ok without further checks, so the code that
// dispatches the message has to handle unknown types.
Status ClientMessage::CheckValid() {
  if (type.empty()) return Error("type missing");
  if (type == "hello") {
    if (!hello) return Error("hello missing");
    return hello->CheckValid();
  }
  if (type == "command") {
    if (!command) return Error("command missing");
    return command->CheckValid();
  }
  if (type == "payload") {
    if (!payload) return Error("payload missing");
    return payload->CheckValid();
  }
  return Ok();
}

Status InformationEtcd::CheckValid() {
  if (address.empty()) return Error("address missing");
  if (address.back() != '/') address.push_back('/');
  return Ok();
}

std::string ClientMessage::String() const { return api::ToJson(*this); }
std::string ServerMessage::String() const { return api::ToJson(*this); }

// Copies the request's id so that the client can match the answer to its request. If the request
// had no id, the reply leaves the key out as well.
ServerMessage NewErrorServerMessage(const ClientMessage& request, api::Error error) {
  ServerMessage m;
  m.id = request.id;
  m.type = "error";
  m.error = std::move(error);
  return m;
}

ServerMessage NewWrappedErrorServerMessage(const ClientMessage& request, const signaling::Error& failure) {
  return NewErrorServerMessage(request, api::ToError(failure));
}

std::string EventServerBandwidth::String() const {
  auto percent = [](const std::optional<double>& v) {
    if (!v) return std::string("unlimited");
    // snprintf limits the write to this array, so an extremely large value is cut short instead of
    // overrunning it.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.3f%%", *v);
    return std::string(buf);
  };
  return "bandwidth: incoming=" + percent(incoming) + ", outgoing=" + percent(outgoing);
}

std::string TokenClaims::String() const {
  auto num = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("<nil>"); };
  std::string aud;
  // Joins the entries with single spaces, so "a" and "b" print as [a b]. Unset times print as
  // <nil>, which keeps them distinct from 0.
  for (const auto& a : audience) aud += (aud.empty() ? "" : " ") + a;
  return "{Issuer:" + issuer + " Subject:" + subject + " Audience:[" + aud +
         "] ExpiresAt:" + num(expires_at) + " NotBefore:" + num(not_before) + " IssuedAt:" + num(issued_at) +
         " ID:" + id + "}";
}

// ----------------------------------------------------------------------------
// JSON.

void WriteJson(api::JsonWriter& w, const HelloClientMessage& v) {
  w.BeginObject();
  S(w, "version", v.version);
  // Unlike "features", this key and "token" are written even when empty, so a new session sends
  // "resumeid":"".
  S(w, "resumeid", v.resume_id);
  ListO(w, "features", v.features);
  S(w, "token", v.token);
  w.EndObject();
}
// Assigns only the members whose keys appear; the others keep what out held before. Decode into a
// fresh record, or old values remain. The other readers below work the same way.
Status ReadJson(api::JsonValue& v, HelloClientMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("version", version);
    FIELD("resumeid", resume_id);
    FIELD("features", features);
    FIELD("token", token);
    return Ok();
  });
}

void WriteJson(api::JsonWriter& w, const HelloServerMessage& v) {
  w.BeginObject();
  S(w, "version", v.version);
  S(w, "sessionid", v.session_id);
  Opt(w, "server", v.server);
  w.EndObject();
}
Status ReadJson(api::JsonValue& v, HelloServerMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("version", version);
    FIELD("sessionid", session_id);
    FIELD("server", server);
    return Ok();
  });
}

// The record has no fields, but the empty object still matters: it makes the key appear in the
// enclosing message.
void WriteJson(api::JsonWriter& w, const ByeClientMessage&) {
  w.BeginObject();
  w.EndObject();
}
Status ReadJson(api::JsonValue& v, ByeClientMessage&) {
  return api::ForEachField(v, [](std::string_view, api::JsonValue&) -> Status { return Ok(); });
}

void WriteJson(api::JsonWriter& w, const ByeServerMessage& v) {
  w.BeginObject();
  S(w, "reason", v.reason);
  w.EndObject();
}
Status ReadJson(api::JsonValue& v, ByeServerMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("reason", reason);
    return Ok();
  });
}

// Only "type" is unconditional, so a command carries just the fields it uses. parsed_remote_url is
// derived from remote_url and is not written.
void WriteJson(api::JsonWriter& w, const CommandClientMessage& v) {
  w.BeginObject();
  S(w, "type", v.type);
  SO(w, "sid", v.sid);
  SO(w, "streamType", v.stream_type);
  SO(w, "publisherId", v.publisher_id);
  SO(w, "clientId", v.client_id);
  UO(w, "bitrate", v.bitrate.Bits());
  UO(w, "mediatypes", v.media_types);
  Opt(w, "publisherSettings", v.publisher_settings);
  SO(w, "remoteUrl", v.remote_url);
  SO(w, "remoteToken", v.remote_token);
  SO(w, "hostname", v.hostname);
  IO(w, "port", v.port);
  IO(w, "rtcpPort", v.rtcp_port);
  w.EndObject();
}
// parsed_remote_url has no key here. It stays unset after decoding until CheckValid fills it.
Status ReadJson(api::JsonValue& v, CommandClientMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("sid", sid);
    FIELD("streamType", stream_type);
    FIELD("publisherId", publisher_id);
    FIELD("clientId", client_id);
    FIELD("bitrate", bitrate);
    FIELD("mediatypes", media_types);
    FIELD("publisherSettings", publisher_settings);
    FIELD("remoteUrl", remote_url);
    FIELD("remoteToken", remote_token);
    FIELD("hostname", hostname);
    FIELD("port", port);
    FIELD("rtcpPort", rtcp_port);
    return Ok();
  });
}

// Every field is optional, so a record with nothing set is written as {}.
void WriteJson(api::JsonWriter& w, const CommandServerMessage& v) {
  w.BeginObject();
  SO(w, "id", v.id);
  SO(w, "sid", v.sid);
  UO(w, "bitrate", v.bitrate.Bits());
  ListO(w, "streams", v.streams);
  w.EndObject();
}
Status ReadJson(api::JsonValue& v, CommandServerMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("id", id);
    FIELD("sid", sid);
    FIELD("bitrate", bitrate);
    FIELD("streams", streams);
    return Ok();
  });
}

void WriteJson(api::JsonWriter& w, const PayloadClientMessage& v) {
  w.BeginObject();
  S(w, "type", v.type);
  S(w, "clientId", v.client_id);
  SO(w, "sid", v.sid);
  // An empty map leaves the key out, which CheckValid on the receiving side rejects for offers,
  // answers and candidates.
  if (!v.payload.empty()) {
    w.Key("payload");
    WriteJson(w, v.payload);
  }
  w.EndObject();
}
Status ReadJson(api::JsonValue& v, PayloadClientMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("clientId", client_id);
    FIELD("sid", sid);
    FIELD("payload", payload);
    return Ok();
  });
}

void WriteJson(api::JsonWriter& w, const PayloadServerMessage& v) {
  w.BeginObject();
  S(w, "type", v.type);
  S(w, "clientId", v.client_id);
  w.Key("payload");
  WriteJson(w, v.payload);
  w.EndObject();
}
Status ReadJson(api::JsonValue& v, PayloadServerMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("clientId", client_id);
    FIELD("payload", payload);
    return Ok();
  });
}

void WriteJson(api::JsonWriter& w, const EventServerBandwidth& v) {
  w.BeginObject();
  // Tests presence instead of value, because 0 percent and no limit mean different things: a
  // present 0 is written, while an absent value makes AllowIncoming return true.
  if (v.incoming) {
    w.Key("incoming");
    w.Double(*v.incoming);
  }
  if (v.outgoing) {
    w.Key("outgoing");
    w.Double(*v.outgoing);
  }
  // For the two byte-rate fields zero and absent are the same, so zero is dropped.
  UO(w, "received", v.received.Bits());
  UO(w, "sent", v.sent.Bits());
  w.EndObject();
}
Status ReadJson(api::JsonValue& v, EventServerBandwidth& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("incoming", incoming);
    FIELD("outgoing", outgoing);
    FIELD("received", received);
    FIELD("sent", sent);
    return Ok();
  });
}

void WriteJson(api::JsonWriter& w, const EventServerMessage& v) {
  w.BeginObject();
  S(w, "type", v.type);
  SO(w, "clientId", v.client_id);
  // A load of 0 is left out, and the receiver then sees the member's default of 0.
  UO(w, "load", v.load);
  SO(w, "sid", v.sid);
  Opt(w, "bandwidth", v.bandwidth);
  w.EndObject();
}
Status ReadJson(api::JsonValue& v, EventServerMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("clientId", client_id);
    FIELD("load", load);
    FIELD("sid", sid);
    FIELD("bandwidth", bandwidth);
    return Ok();
  });
}

// Writes every nested record that is set without comparing it to type. The sender has to set both
// consistently, or CheckValid fails at the receiver.
void WriteJson(api::JsonWriter& w, const ClientMessage& v) {
  w.BeginObject();
  SO(w, "id", v.id);
  S(w, "type", v.type);
  Opt(w, "hello", v.hello);
  Opt(w, "bye", v.bye);
  Opt(w, "command", v.command);
  Opt(w, "payload", v.payload);
  w.EndObject();
}
// Nested records are read whatever the type says, so the order of keys in the frame does not
// matter. CheckValid compares the two afterwards.
Status ReadJson(api::JsonValue& v, ClientMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("id", id);
    FIELD("type", type);
    FIELD("hello", hello);
    FIELD("bye", bye);
    FIELD("command", command);
    FIELD("payload", payload);
    return Ok();
  });
}

void WriteJson(api::JsonWriter& w, const ServerMessage& v) {
  w.BeginObject();
  SO(w, "id", v.id);
  S(w, "type", v.type);
  Opt(w, "error", v.error);
  Opt(w, "hello", v.hello);
  Opt(w, "bye", v.bye);
  Opt(w, "command", v.command);
  Opt(w, "payload", v.payload);
  Opt(w, "event", v.event);
  w.EndObject();
}
// ServerMessage has no CheckValid, so a type such as "event" does not prove that the matching
// record is present. Test the optional before using it.
Status ReadJson(api::JsonValue& v, ServerMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("id", id);
    FIELD("type", type);
    FIELD("error", error);
    FIELD("hello", hello);
    FIELD("bye", bye);
    FIELD("command", command);
    FIELD("payload", payload);
    FIELD("event", event);
    return Ok();
  });
}

void WriteJson(api::JsonWriter& w, const TokenClaims& v) {
  w.BeginObject();
  SO(w, "iss", v.issuer);
  SO(w, "sub", v.subject);
  // One entry "a" gives "aud":"a", two give "aud":["a","b"], and none leaves the key out through
  // ListO.
  if (v.audience.size() == 1) {
    S(w, "aud", v.audience.front());
  } else {
    ListO(w, "aud", v.audience);
  }
  // Checks presence rather than using IO, which would drop a time that is set to 0.
  if (v.expires_at) I(w, "exp", *v.expires_at);
  if (v.not_before) I(w, "nbf", *v.not_before);
  if (v.issued_at) I(w, "iat", *v.issued_at);
  SO(w, "jti", v.id);
  w.EndObject();
}
Status ReadJson(api::JsonValue& v, TokenClaims& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("iss", issuer);
    FIELD("sub", subject);
    // Accepts both forms that the writer produces, so FIELD alone is not enough here.
    if (key == "aud") {
      simdjson::ondemand::json_type type;
      // Asking for the type does not consume the value, so it can still be read below.
      if (auto ec = val.type().get(type)) return api::JsonError(ec, key);
      if (type == simdjson::ondemand::json_type::string) {
        // The string is read straight into a new last entry. If that read fails, the empty entry
        // stays in out, so the record should be discarded on error.
        out.audience.emplace_back();
        return ReadJson(val, out.audience.back());
      }
      return ReadJson(val, out.audience);
    }
    FIELD("exp", expires_at);
    FIELD("nbf", not_before);
    FIELD("iat", issued_at);
    FIELD("jti", id);
    return Ok();
  });
}

// Writes the address as it stands. The final slash is added only by CheckValid, so call that first
// if the stored value should have it.
void WriteJson(api::JsonWriter& w, const InformationEtcd& v) {
  w.BeginObject();
  S(w, "address", v.address);
  w.EndObject();
}
Status ReadJson(api::JsonValue& v, InformationEtcd& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    FIELD("address", address);
    return Ok();
  });
}

// Ok means only that the JSON could be read into the record; required fields are checked
// separately by CheckValid.
Status DecodeClientMessage(std::string_view data, ClientMessage& out) { return api::DecodeJson(data, out); }
Status DecodeServerMessage(std::string_view data, ServerMessage& out) { return api::DecodeJson(data, out); }

}  // namespace signaling::proxy
