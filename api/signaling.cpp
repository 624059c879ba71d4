/*
 * Converts the signaling protocol's messages to and from JSON and checks the ones that clients
 * send. Incoming text goes through DecodeClientMessage into a ClientMessage, and CheckValid must
 * then be called separately. It follows the type field into the matching part, and for some parts
 * also normalizes URLs or stores parsed SDP, candidates and auth parameters. Outgoing messages are
 * built as ServerMessage values, and the WriteJson overloads nest to serialize them. Checks report
 * failures as signaling::Error, which ToError turns back into the code, message and details that
 * go on the wire.
 */
#include "api/signaling.h"

#include <algorithm>
#include <cstdio>

#include <boost/url/parse.hpp>

namespace signaling::api {

namespace {

// Field writers: *O variants leave out empty values.
void S(JsonWriter& w, std::string_view k, std::string_view v) {
  w.Key(k);
  w.String(v);
}
// Leaves the key out for an empty string, so a reader cannot tell an empty value from a missing
// one. Use S where the key has to be present.
void SO(JsonWriter& w, std::string_view k, std::string_view v) {
  if (!v.empty()) S(w, k, v);
}
void Raw(JsonWriter& w, std::string_view k, const RawJson& v) {
  w.Key(k);
  w.Raw(v.view());
}
void RawO(JsonWriter& w, std::string_view k, const RawJson& v) {
  if (!v.empty()) Raw(w, k, v);
}
void U(JsonWriter& w, std::string_view k, uint64_t v) {
  w.Key(k);
  w.Uint(v);
}
// Zero counts as empty here. A field for which 0 is a meaningful value needs U instead, as the
// flags in RoomFlagsServerMessage do.
void UO(JsonWriter& w, std::string_view k, uint64_t v) {
  if (v != 0) U(w, k, v);
}
void I(JsonWriter& w, std::string_view k, int64_t v) {
  w.Key(k);
  w.Int(v);
}
void IO(JsonWriter& w, std::string_view k, int64_t v) {
  if (v != 0) I(w, k, v);
}
// Writes the key only for true, so false is expressed by the key being absent.
void BO(JsonWriter& w, std::string_view k, bool v) {
  if (v) {
    w.Key(k);
    w.Bool(true);
  }
}
// The WriteJson overload is chosen by T, which is how nested messages, vectors and payload maps
// end up in the same writer.
template <typename T>
void Obj(JsonWriter& w, std::string_view k, const T& v) {
  w.Key(k);
  WriteJson(w, v);
}
// An empty optional produces no key at all. An engaged one is written even if its content is
// empty, for example as an object without members.
template <typename T>
void Opt(JsonWriter& w, std::string_view k, const std::optional<T>& v) {
  if (v) Obj(w, k, *v);
}
template <typename T>
void ListO(JsonWriter& w, std::string_view k, const std::vector<T>& v) {
  if (!v.empty()) Obj(w, k, v);
}

// Expands to an early return, so the first matching key ends the handler with the status of its
// ReadJson call. It relies on the surrounding code naming its variables key, val and out. Handlers
// end in Ok() or in a shared field reader, so an unknown key is not an error. A member whose key
// does not occur keeps the value it already had.
#define FIELD(name, member) \
  if (key == name) return ReadJson(val, out.member)

// Makes a plain failure without an API error code. ToError later reports such a failure as
// "internal_error" with this text as the message.
signaling::Error Failure(std::string text) { return signaling::Error(std::move(text)); }

// Trims at both ends without copying, so the result points into the caller's storage and must not
// outlive it. A string of nothing but whitespace gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// ParseUrl parses a URL reference; the error reads `parse "<url>": <why>`.
Result<boost::urls::url> ParseUrl(const std::string& text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return Failure("parse \"" + text + "\": " + r.error().message());
  // The parse result is only a view into text. Copying it into an owning url lets callers
  // overwrite or destroy the string afterwards, as the CheckValid methods do.
  return boost::urls::url(*r);
}

// ParseRequestUrl accepts an absolute URL or an absolute path.
Result<boost::urls::url> ParseRequestUrl(const std::string& text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return Failure("parse \"" + text + "\": " + r.error().message());
  // A reference without a scheme passes only if it starts with a slash: "/base/" is accepted,
  // "base/" is refused. The empty string is a valid URI reference to the parser, so it has to be
  // refused here.
  if (!r->has_scheme() && (text.empty() || text[0] != '/')) {
    return Failure("parse \"" + text + "\": invalid URI for request");
  }
  return boost::urls::url(*r);
}

// Canonicalize removes an explicit default port (80 for http, 443 for https).
void Canonicalize(boost::urls::url& u) {
  // Without an explicit port there is nothing to remove, and the URL stays as it is.
  if (!u.has_port()) return;
  const auto scheme = u.scheme();
  const auto port = u.port();
  // Port 80 is dropped for http but kept for https, and 8080 is kept for both. The scheme and port
  // views point into the URL's own buffer, so they must not be read after remove_port changes it.
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) u.remove_port();
}

// Turns an empty string into "/", which would hide a missing value. The callers therefore test for
// empty input before they call this.
void AppendSlash(std::string& s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
}

// Takes the vector by value, so callers can pass a temporary or move a list in and get the same
// storage back in order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// ----------------------------------------------------------------------------

bool IsFederated(std::string_view id) { return id.starts_with(kFederatedRoomSessionIdPrefix); }

// Removes the prefix once at most and returns an id without it unchanged. The result is a view
// into the storage behind id.
std::string_view WithoutFederation(std::string_view id) {
  if (IsFederated(id)) id.remove_prefix(kFederatedRoomSessionIdPrefix.size());
  return id;
}

// Looks up a nested map and returns a copy of it. A missing key and a value of another type, such
// as a number, both give nullopt, while an explicit JSON null counts as an empty map.
std::optional<StringMap> GetStringMap(const StringMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (it->value().is_null()) return StringMap();
  if (const auto* o = it->value().if_object()) return *o;
  return std::nullopt;
}

// ----------------------------------------------------------------------------
// Errors.

Error NewError(std::string code, std::string message) {
  return Error{std::move(code), std::move(message), {}};
}

Error NewErrorDetail(std::string code, std::string message, const RawJson& details) {
  return Error{std::move(code), std::move(message), details};
}

// Carries the whole API error inside the generic failure, so that ToError can recover its code and
// details and not just the text.
signaling::Error AsFailure(const Error& e) { return signaling::Error(e.message, kApiErrorKind, e); }

// Counterpart of AsFailure. A failure that holds an API error comes back unchanged. Others, such
// as Failure("url missing"), become code "internal_error" with the failure text as message.
Error ToError(const signaling::Error& failure) {
  if (const auto* e = AsErrorType<Error>(failure)) return *e;
  return NewError("internal_error", failure.Text());
}

void WriteJson(JsonWriter& w, const Error& v) {
  w.BeginObject();
  S(w, "code", v.code);
  S(w, "message", v.message);
  RawO(w, "details", v.details);
  w.EndObject();
}

Status ReadJson(JsonValue& v, Error& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("code", code);
    FIELD("message", message);
    FIELD("details", details);
    return Ok();
  });
}

// ----------------------------------------------------------------------------
// Features.

const std::vector<std::string>& DefaultFeatures() {
  // Built once on the first call and then shared, so the returned reference stays valid and
  // callers must copy the list before changing it, as DefaultWelcomeFeatures does.
  static const std::vector<std::string> features = Sorted({
      "audio-video-permissions", "transient-data", "incall-all", "welcome", "hello-v2",
      "switchto", "dialout", "federation", "recipient-call", "join-features", "offer-codecs",
      "serverinfo", "chat-relay", "transient-sessiondata"});
  return features;
}

// Derived from DefaultFeatures by dropping "audio-video-permissions" and adding
// "virtual-sessions". A feature added to the default list therefore appears here too unless it is
// excluded in the loop.
const std::vector<std::string>& DefaultFeaturesInternal() {
  static const std::vector<std::string> features = [] {
    std::vector<std::string> f{"virtual-sessions"};
    for (const auto& name : DefaultFeatures()) {
      if (name != "audio-video-permissions") f.push_back(name);
    }
    // "virtual-sessions" was put in first, but belongs near the end, just before "welcome", so the
    // list has to be sorted again.
    return Sorted(std::move(f));
  }();
  return features;
}

// Holds the union of the client and internal lists: the 14 default names plus "virtual-sessions",
// 15 in all.
const std::vector<std::string>& DefaultWelcomeFeatures() {
  static const std::vector<std::string> features = [] {
    std::vector<std::string> f = DefaultFeatures();
    f.push_back("virtual-sessions");
    return Sorted(std::move(f));
  }();
  return features;
}

const std::vector<std::string>& McuFeatures() {
  // These names are already in alphabetical order as written. Unlike the other lists this one does
  // not pass through Sorted, so a new name has to be inserted at its place.
  static const std::vector<std::string> features{"mcu", "simulcast", "update-sdp"};
  return features;
}

// Scans the whole list, so the order of features does not matter. Whitespace is trimmed from the
// stored entries but not from name: an entry " mcu " matches "mcu", while a name with surrounding
// spaces matches nothing.
bool HasFeature(const std::vector<std::string>& features, std::string_view name) {
  return std::any_of(features.begin(), features.end(),
                     [&](const std::string& f) { return TrimSpace(f) == name; });
}

// Sorts the features on creation, which establishes the order that RemoveFeature needs for its
// binary search.
WelcomeServerMessage NewWelcomeServerMessage(std::string version, std::vector<std::string> features) {
  WelcomeServerMessage m{std::move(version), std::move(features), {}};
  std::sort(m.features.begin(), m.features.end());
  return m;
}

// Adds the names that are not present yet. The search is linear because entries appended earlier
// in the same call sit unsorted at the end. It also sees those entries, so a name passed twice is
// added once.
void WelcomeServerMessage::AddFeature(std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (std::find(features.begin(), features.end(), name) == features.end()) {
      features.emplace_back(name);
    }
  }
  // Restores the order for RemoveFeature, which can run straight after this.
  std::sort(features.begin(), features.end());
}

// Finds each name by binary search, so features must be sorted, as NewWelcomeServerMessage and
// AddFeature leave it. Erasing keeps the order intact for the next name. Names that are not in the
// list are skipped.
void WelcomeServerMessage::RemoveFeature(std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto it = std::lower_bound(features.begin(), features.end(), name,
                               [](const std::string& a, std::string_view b) { return a < b; });
    // lower_bound returns the first entry not less than name, which may be the end or a different
    // feature, so both cases are excluded before erasing.
    if (it != features.end() && *it == name) features.erase(it);
  }
}

// ----------------------------------------------------------------------------
// Hello.

Status ClientTypeInternalAuthParams::CheckValid() {
  if (backend.empty()) return Failure("backend missing");
  // The slash and the removal of a default port give equivalent backend URLs one spelling: with
  // and without ":443" on an https URL, or with and without the final slash after the host, the
  // result is the same.
  AppendSlash(backend);
  auto u = ParseUrl(backend);
  if (!u) return u.error();
  Canonicalize(*u);
  // The text is copied out before the move below, because u no longer holds the URL after it. Both
  // members are taken from the same canonical URL and so agree with each other.
  backend = std::string(u->buffer());
  parsed_backend = std::move(*u);
  return Ok();
}

// Checks only that a token was sent. Its content is not examined here.
Status HelloV2AuthParams::CheckValid() const {
  if (token.empty()) return Failure("token missing");
  return Ok();
}

Status FederationAuthParams::CheckValid() const {
  if (token.empty()) return Failure("token missing");
  return Ok();
}

// Checks a hello and fills in the derived members of auth on the way, which is why it is not
// const. The version is checked first, then resumption, then the URL or internal parameters for
// the auth type, and last the token parameters that version 2 adds.
Status HelloClientMessage::CheckValid() {
  if (version != kHelloVersionV1 && version != kHelloVersionV2) {
    return AsFailure("invalid_hello_version", "The hello version is not supported.");
  }
  // A resuming client needs no auth, so the checks stop here. Even if auth was sent, its parsed
  // URL and typed parameters are not filled in on this path.
  if (!resume_id.empty()) return Ok();
  if (!auth || auth->params.empty()) return Failure("params missing");
  // The default has to be set before the branches below, since an empty type would otherwise end
  // in "unsupported auth type".
  if (auth->type.empty()) auth->type = kHelloClientTypeClient;

  if (auth->type == kHelloClientTypeInternal) {
    ClientTypeInternalAuthParams params;
    // Decodes into a local value and moves it over only once it is valid, so internal_params is
    // not set by a hello that fails here.
    if (auto st = DecodeJson(auth->params, params); !st) return st;
    if (auto st = params.CheckValid(); !st) return st;
    auth->internal_params = std::move(params);
  } else if (auth->type == kHelloClientTypeClient || auth->type == kHelloClientTypeFederation) {
    if (auth->url.empty()) return Failure("url missing");
    // Appending the slash comes before the search, so that a URL ending in
    // "ocs/v2.php/apps/parlix" is recognized as well.
    AppendSlash(auth->url);
    if (auto pos = auth->url.find("ocs/v2.php/apps/parlix/"); pos != std::string::npos) {
      // Cuts an API endpoint down to the base of its installation:
      // "/base/ocs/v2.php/apps/parlix/x/" becomes "/base/". If nothing stands in front of the API
      // path, the text becomes empty and ParseRequestUrl refuses it.
      auth->url.resize(pos);
    }
    auto u = ParseRequestUrl(auth->url);
    if (!u) return u.error();
    Canonicalize(*u);
    // Replaces the client's spelling with the canonical one, so that url and parsed_url describe
    // the same address. When parsing fails, url may already have its slash added or its API path
    // cut off.
    auth->url = std::string(u->buffer());
    auth->parsed_url = std::move(*u);
  } else {
    return Failure("unsupported auth type");
  }

  // Version 2 additionally needs a token in params for client and federation auth. With version 1
  // those params only have to be non-empty. Internal auth was fully checked above and is treated
  // the same in both versions.
  if (version == kHelloVersionV2) {
    if (auth->type == kHelloClientTypeClient) {
      // The same raw params are decoded into a type that depends on the auth type, and only the
      // matching member of auth is set.
      HelloV2AuthParams params;
      if (auto st = DecodeJson(auth->params, params); !st) return st;
      if (auto st = params.CheckValid(); !st) return st;
      auth->hello_v2_params = std::move(params);
    } else if (auth->type == kHelloClientTypeFederation) {
      FederationAuthParams params;
      if (auto st = DecodeJson(auth->params, params); !st) return st;
      if (auto st = params.CheckValid(); !st) return st;
      auth->federation_params = std::move(params);
    }
  }
  return Ok();
}

// Writes only the fields sent by the client. parsed_backend is derived from backend and is left
// out.
void WriteJson(JsonWriter& w, const ClientTypeInternalAuthParams& v) {
  w.BeginObject();
  S(w, "random", v.random);
  S(w, "token", v.token);
  S(w, "backend", v.backend);
  w.EndObject();
}
// Leaves parsed_backend alone. It becomes usable only after CheckValid has succeeded.
Status ReadJson(JsonValue& v, ClientTypeInternalAuthParams& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("random", random);
    FIELD("token", token);
    FIELD("backend", backend);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const HelloV2AuthParams& v) {
  w.BeginObject();
  S(w, "token", v.token);
  w.EndObject();
}
Status ReadJson(JsonValue& v, HelloV2AuthParams& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("token", token);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const FederationAuthParams& v) {
  w.BeginObject();
  S(w, "token", v.token);
  w.EndObject();
}
Status ReadJson(JsonValue& v, FederationAuthParams& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("token", token);
    return Ok();
  });
}

// The parsed URL and the typed parameters are not written, since CheckValid derives them again
// from params and url. After a successful check, url is written in its canonical form.
void WriteJson(JsonWriter& w, const HelloClientMessageAuth& v) {
  w.BeginObject();
  SO(w, "type", v.type);
  Raw(w, "params", v.params);
  S(w, "url", v.url);
  w.EndObject();
}
Status ReadJson(JsonValue& v, HelloClientMessageAuth& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("params", params);
    FIELD("url", url);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const HelloClientMessage& v) {
  w.BeginObject();
  S(w, "version", v.version);
  // The key is written even without a session to resume. An empty id reads back as empty, which
  // CheckValid takes as a new hello.
  S(w, "resumeid", v.resume_id);
  ListO(w, "features", v.features);
  Opt(w, "auth", v.auth);
  w.EndObject();
}
Status ReadJson(JsonValue& v, HelloClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("version", version);
    FIELD("resumeid", resume_id);
    FIELD("features", features);
    FIELD("auth", auth);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const WelcomeServerMessage& v) {
  w.BeginObject();
  S(w, "version", v.version);
  ListO(w, "features", v.features);
  SO(w, "country", v.country);
  w.EndObject();
}
Status ReadJson(JsonValue& v, WelcomeServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("version", version);
    FIELD("features", features);
    FIELD("country", country);
    return Ok();
  });
}

// The ids are written even when empty, so a session without a user has "userid" set to an empty
// string and not a missing key.
void WriteJson(JsonWriter& w, const HelloServerMessage& v) {
  w.BeginObject();
  S(w, "version", v.version);
  S(w, "sessionid", v.session_id);
  S(w, "resumeid", v.resume_id);
  S(w, "userid", v.user_id);
  Opt(w, "server", v.server);
  w.EndObject();
}
Status ReadJson(JsonValue& v, HelloServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("version", version);
    FIELD("sessionid", session_id);
    FIELD("resumeid", resume_id);
    FIELD("userid", user_id);
    FIELD("server", server);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const ByeClientMessage&) {
  w.BeginObject();
  w.EndObject();
}
// There are no fields to store, but the value still goes through ForEachField, and whatever status
// that gives is passed on.
Status ReadJson(JsonValue& v, ByeClientMessage&) {
  return ForEachField(v, [&](std::string_view, JsonValue&) -> Status { return Ok(); });
}

void WriteJson(JsonWriter& w, const ByeServerMessage& v) {
  w.BeginObject();
  S(w, "reason", v.reason);
  w.EndObject();
}
Status ReadJson(JsonValue& v, ByeServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("reason", reason);
    return Ok();
  });
}

// ----------------------------------------------------------------------------
// Room.

Status RoomFederationMessage::CheckValid() {
  // Checks signaling URL, backend URL and token in that order, and the first problem found is the
  // one reported. An empty room id is accepted.
  if (signaling_url.empty()) return Failure("signaling url missing");
  // Only the signaling URL gets a final slash; url is parsed as sent. Default ports stay in both,
  // because Canonicalize is not applied here.
  AppendSlash(signaling_url);
  auto su = ParseUrl(signaling_url);
  // The prefix tells the sender which of the two URLs is wrong, as the text from ParseUrl alone
  // names only the value.
  if (!su) return signaling::Error::Wrap("invalid signaling url: ", su.error());
  parsed_signaling_url = std::move(*su);
  if (url.empty()) return Failure("quillbank url missing");
  auto u = ParseUrl(url);
  if (!u) return signaling::Error::Wrap("invalid quillbank url: ", u.error());
  parsed_url = std::move(*u);
  // Both parsed URLs are already set at this point, so a filled parsed_url does not mean that the
  // whole message passed.
  if (token.empty()) return Failure("token missing");
  return Ok();
}

void WriteJson(JsonWriter& w, const RoomFederationMessage& v) {
  w.BeginObject();
  S(w, "signaling", v.signaling_url);
  S(w, "url", v.url);
  SO(w, "roomid", v.room_id);
  S(w, "token", v.token);
  w.EndObject();
}
Status ReadJson(JsonValue& v, RoomFederationMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("signaling", signaling_url);
    FIELD("url", url);
    FIELD("roomid", room_id);
    FIELD("token", token);
    return Ok();
  });
}

// "roomid" is written even when empty, while "sessionid" is left out in that case.
void WriteJson(JsonWriter& w, const RoomClientMessage& v) {
  w.BeginObject();
  S(w, "roomid", v.room_id);
  SO(w, "sessionid", v.session_id);
  Opt(w, "federation", v.federation);
  w.EndObject();
}
Status ReadJson(JsonValue& v, RoomClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("roomid", room_id);
    FIELD("sessionid", session_id);
    FIELD("federation", federation);
    return Ok();
  });
}

// Both limits are written as plain bit counts, including 0, so a reader can see that a limit was
// sent as zero.
void WriteJson(JsonWriter& w, const RoomBandwidth& v) {
  w.BeginObject();
  U(w, "maxstreambitrate", v.max_stream_bitrate.Bits());
  U(w, "maxscreenbitrate", v.max_screen_bitrate.Bits());
  w.EndObject();
}
Status ReadJson(JsonValue& v, RoomBandwidth& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("maxstreambitrate", max_stream_bitrate);
    FIELD("maxscreenbitrate", max_screen_bitrate);
    return Ok();
  });
}

// Properties and bandwidth appear only if there is something to send, and the smallest form has
// just the room id.
void WriteJson(JsonWriter& w, const RoomServerMessage& v) {
  w.BeginObject();
  S(w, "roomid", v.room_id);
  RawO(w, "properties", v.properties);
  Opt(w, "bandwidth", v.bandwidth);
  w.EndObject();
}
Status ReadJson(JsonValue& v, RoomServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("roomid", room_id);
    FIELD("properties", properties);
    FIELD("bandwidth", bandwidth);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const RoomErrorDetails& v) {
  w.BeginObject();
  Opt(w, "room", v.room);
  w.EndObject();
}
Status ReadJson(JsonValue& v, RoomErrorDetails& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("room", room);
    return Ok();
  });
}

// ----------------------------------------------------------------------------
// Messages.

Status MessageClientMessage::CheckValid() const {
  // The data must be present for each recipient type, and its content is not interpreted here.
  // MessageClientMessageData does that for the types it knows.
  if (data.empty()) return Failure("message empty");
  const auto& t = recipient.type;
  // Calls and rooms need no further id in the recipient, unlike the user and session types below.
  if (t == kRecipientTypeCall || t == kRecipientTypeRoom) return Ok();
  if (t == kRecipientTypeUser) {
    if (recipient.user_id.empty()) return Failure("user id missing");
    return Ok();
  }
  if (t == kRecipientTypeSession) {
    // Only the id that belongs to the type is required. A user id sent along with a session
    // recipient is neither needed nor refused.
    if (recipient.session_id.empty()) return Failure("session id missing");
    return Ok();
  }
  // A recipient without a type also ends here, and the message then has nothing after "type".
  return Failure("unsupported recipient type " + t);
}

void WriteJson(JsonWriter& w, const MessageClientMessageRecipient& v) {
  w.BeginObject();
  S(w, "type", v.type);
  SO(w, "sessionid", v.session_id);
  SO(w, "userid", v.user_id);
  w.EndObject();
}
Status ReadJson(JsonValue& v, MessageClientMessageRecipient& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("sessionid", session_id);
    FIELD("userid", user_id);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const MessageClientMessage& v) {
  w.BeginObject();
  Obj(w, "recipient", v.recipient);
  // Uses Raw and not RawO, so the "data" key is written in each case. CheckValid refuses client
  // messages whose data is empty.
  Raw(w, "data", v.data);
  w.EndObject();
}
Status ReadJson(JsonValue& v, MessageClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("recipient", recipient);
    FIELD("data", data);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const MessageServerMessageSender& v) {
  w.BeginObject();
  S(w, "type", v.type);
  SO(w, "sessionid", v.session_id);
  SO(w, "userid", v.user_id);
  w.EndObject();
}
Status ReadJson(JsonValue& v, MessageServerMessageSender& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("sessionid", session_id);
    FIELD("userid", user_id);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const MessageServerMessage& v) {
  w.BeginObject();
  Obj(w, "sender", v.sender);
  // The recipient is optional on the way to the client, unlike in MessageClientMessage, where it
  // is a plain member.
  Opt(w, "recipient", v.recipient);
  Raw(w, "data", v.data);
  w.EndObject();
}
Status ReadJson(JsonValue& v, MessageServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("sender", sender);
    FIELD("recipient", recipient);
    FIELD("data", data);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const MessageServerMessageData& v) {
  w.BeginObject();
  S(w, "type", v.type);
  w.EndObject();
}
// Picks just the type out of a message's data. Other keys are passed over without being stored or
// refused.
Status ReadJson(JsonValue& v, MessageServerMessageData& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("type", type);
    return Ok();
  });
}

Status MessageClientMessageData::CheckValid() {
  // An empty room type is accepted. A non-empty one must be exactly "audio", "video" or "screen",
  // in lower case.
  if (!room_type.empty() && room_type != "audio" && room_type != "video" && room_type != "screen") {
    return Failure("invalid room type: " + room_type);
  }
  if (type.empty()) return Failure("type missing");
  // Offers and answers share one check: payload.sdp must be a string that ParseSDP accepts. The
  // parsed result is kept, so later code can use it without parsing the text again.
  if (type == "offer" || type == "answer") {
    auto it = payload.find("sdp");
    if (it == payload.end() || !it->value().is_string()) {
      return AsFailure("invalid_sdp", "Payload does not contain a valid SDP.");
    }
    const auto& s = it->value().get_string();
    auto sdp = ParseSDP(std::string_view(s.data(), s.size()));
    if (!sdp) return sdp.error();
    // Just one of the two members is filled, depending on the type, and the other is left as it
    // was.
    if (type == "offer") {
      offer_sdp = std::move(*sdp);
    } else {
      answer_sdp = std::move(*sdp);
    }
  } else if (type == "candidate") {
    // The payload nests the name twice, as in {"candidate": {"candidate": "..."}}. A missing outer
    // key gives "no_candidate", while a wrong type or a missing inner key gives
    // "invalid_candidate".
    auto it = payload.find("candidate");
    if (it == payload.end()) {
      return AsFailure("no_candidate", "Payload does not contain a candidate.");
    }
    const auto* obj = it->value().if_object();
    // if_object returns null for values that are not objects, so a candidate sent as a bare string
    // ends in the error below and is not dereferenced.
    const boost::json::value* cand = obj != nullptr ? obj->if_contains("candidate") : nullptr;
    if (cand == nullptr || !cand->is_string()) {
      return AsFailure("invalid_candidate", "Payload does not contain a valid candidate.");
    }
    const auto& s = cand->get_string();
    // An empty candidate string is the WebRTC signal that no more candidates follow. It is stored
    // as a marker and must not reach the parser.
    if (s.empty()) {
      candidate = IceCandidate::EndOfCandidates();
    } else {
      auto c = ParseIceCandidate(std::string_view(s.data(), s.size()));
      if (!c) {
        // The parser's message travels in details under "error", so the code and the main message
        // stay the same for each parse failure.
        boost::json::object details{{"error", c.error().Text()}};
        return AsFailure(NewErrorDetail("invalid_candidate", "Error parsing candidate from payload.", details));
      }
      candidate = std::move(*c);
    }
  }
  // Types other than offer, answer and candidate pass without a look at their payload.
  return Ok();
}

std::string MessageClientMessageData::String() const { return ToJson(*this); }

// The parsed SDP and candidate are not written, since payload already holds their source text. The
// codec and profile settings appear only when set, and a bitrate of 0 counts as not set.
void WriteJson(JsonWriter& w, const MessageClientMessageData& v) {
  w.BeginObject();
  S(w, "type", v.type);
  S(w, "sid", v.sid);
  S(w, "roomType", v.room_type);
  Obj(w, "payload", v.payload);
  UO(w, "bitrate", v.bitrate.Bits());
  SO(w, "audiocodec", v.audio_codec);
  SO(w, "videocodec", v.video_codec);
  SO(w, "vp9profile", v.vp9_profile);
  SO(w, "h264profile", v.h264_profile);
  w.EndObject();
}
Status ReadJson(JsonValue& v, MessageClientMessageData& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("sid", sid);
    FIELD("roomType", room_type);
    FIELD("payload", payload);
    FIELD("bitrate", bitrate);
    FIELD("audiocodec", audio_codec);
    FIELD("videocodec", video_codec);
    FIELD("vp9profile", vp9_profile);
    FIELD("h264profile", h264_profile);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const AnswerOfferMessage& v) {
  w.BeginObject();
  S(w, "to", v.to);
  S(w, "from", v.from);
  S(w, "type", v.type);
  S(w, "roomType", v.room_type);
  Obj(w, "payload", v.payload);
  // Unlike in MessageClientMessageData, an empty sid is left out here.
  SO(w, "sid", v.sid);
  w.EndObject();
}
Status ReadJson(JsonValue& v, AnswerOfferMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("to", to);
    FIELD("from", from);
    FIELD("type", type);
    FIELD("roomType", room_type);
    FIELD("payload", payload);
    FIELD("sid", sid);
    return Ok();
  });
}

// ----------------------------------------------------------------------------
// Events.

void WriteJson(JsonWriter& w, const EventServerMessageSessionEntry& v) {
  w.BeginObject();
  S(w, "sessionid", v.session_id);
  S(w, "userid", v.user_id);
  ListO(w, "features", v.features);
  RawO(w, "user", v.user);
  SO(w, "roomsessionid", v.room_session_id);
  // Present only for federated sessions. A missing key means false for a freshly created entry.
  BO(w, "federated", v.federated);
  w.EndObject();
}
Status ReadJson(JsonValue& v, EventServerMessageSessionEntry& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("sessionid", session_id);
    FIELD("userid", user_id);
    FIELD("features", features);
    FIELD("user", user);
    FIELD("roomsessionid", room_session_id);
    FIELD("federated", federated);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const EventServerMessageSwitchTo& v) {
  w.BeginObject();
  S(w, "roomid", v.room_id);
  RawO(w, "details", v.details);
  w.EndObject();
}
Status ReadJson(JsonValue& v, EventServerMessageSwitchTo& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("roomid", room_id);
    FIELD("details", details);
    return Ok();
  });
}

namespace {
// Writes the fields shared by the room event and the disinvite without opening or closing the
// object, so the caller must do both and can add fields of its own.
void WriteRoomEventFields(JsonWriter& w, const RoomEventServerMessage& v) {
  S(w, "roomid", v.room_id);
  RawO(w, "properties", v.properties);
  RawO(w, "incall", v.in_call);
  ListO(w, "changed", v.changed);
  ListO(w, "users", v.users);
  BO(w, "all", v.all);
}

// Handles one key of the shared room event fields. It returns Ok for keys it does not know, so a
// caller has to test its own fields first and call this last.
Status ReadRoomEventField(std::string_view key, JsonValue& val, RoomEventServerMessage& out) {
  FIELD("roomid", room_id);
  FIELD("properties", properties);
  FIELD("incall", in_call);
  FIELD("changed", changed);
  FIELD("users", users);
  FIELD("all", all);
  return Ok();
}
}  // namespace

std::string RoomEventServerMessage::String() const { return ToJson(*this); }

void WriteJson(JsonWriter& w, const RoomEventServerMessage& v) {
  w.BeginObject();
  WriteRoomEventFields(w, v);
  w.EndObject();
}
Status ReadJson(JsonValue& v, RoomEventServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    return ReadRoomEventField(key, val, out);
  });
}

void WriteJson(JsonWriter& w, const RoomDisinviteEventServerMessage& v) {
  w.BeginObject();
  WriteRoomEventFields(w, v);
  S(w, "reason", v.reason);
  w.EndObject();
}
Status ReadJson(JsonValue& v, RoomDisinviteEventServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    // Has to come before the shared reader, which would accept "reason" as an unknown key and drop
    // it.
    FIELD("reason", reason);
    return ReadRoomEventField(key, val, out);
  });
}

void WriteJson(JsonWriter& w, const RoomFlagsServerMessage& v) {
  w.BeginObject();
  S(w, "roomid", v.room_id);
  S(w, "sessionid", v.session_id);
  // Written even when 0, so that clearing the last flag is visible to the receiver.
  U(w, "flags", v.flags);
  w.EndObject();
}
Status ReadJson(JsonValue& v, RoomFlagsServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("roomid", room_id);
    FIELD("sessionid", session_id);
    FIELD("flags", flags);
    return Ok();
  });
}

bool RoomEventMessageDataChat::HasComment() const {
  if (!comment.empty()) return true;
  // Entries of the list may themselves be empty, so a non-empty list is not enough: two empty
  // entries still count as no comment.
  return std::any_of(comments.begin(), comments.end(), [](const RawJson& c) { return !c.empty(); });
}

void WriteJson(JsonWriter& w, const RoomEventMessageDataChat& v) {
  w.BeginObject();
  BO(w, "refresh", v.refresh);
  RawO(w, "comment", v.comment);
  ListO(w, "comments", v.comments);
  w.EndObject();
}
Status ReadJson(JsonValue& v, RoomEventMessageDataChat& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("refresh", refresh);
    FIELD("comment", comment);
    FIELD("comments", comments);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const RoomEventMessageData& v) {
  w.BeginObject();
  S(w, "type", v.type);
  Opt(w, "chat", v.chat);
  w.EndObject();
}
Status ReadJson(JsonValue& v, RoomEventMessageData& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("chat", chat);
    return Ok();
  });
}

// Separates three outcomes: no data gives an empty optional, undecodable data gives an error, and
// the rest gives the decoded value. Nothing is cached, so each call decodes the raw JSON again.
Result<std::optional<RoomEventMessageData>> RoomEventMessage::GetData() const {
  if (data.empty()) return std::optional<RoomEventMessageData>();
  RoomEventMessageData d;
  if (auto st = DecodeJson(data, d); !st) return st.error();
  return std::optional<RoomEventMessageData>(std::move(d));
}

void WriteJson(JsonWriter& w, const RoomEventMessage& v) {
  w.BeginObject();
  S(w, "roomid", v.room_id);
  RawO(w, "data", v.data);
  w.EndObject();
}
Status ReadJson(JsonValue& v, RoomEventMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("roomid", room_id);
    FIELD("data", data);
    return Ok();
  });
}

std::string EventServerMessage::String() const { return ToJson(*this); }

// Writes whichever parts are set and does not compare them with target and type. Whoever builds
// the event has to fill the part that fits.
void WriteJson(JsonWriter& w, const EventServerMessage& v) {
  w.BeginObject();
  S(w, "target", v.target);
  S(w, "type", v.type);
  ListO(w, "join", v.join);
  ListO(w, "leave", v.leave);
  ListO(w, "change", v.change);
  Opt(w, "switchto", v.switch_to);
  BO(w, "resumed", v.resumed);
  Opt(w, "invite", v.invite);
  Opt(w, "disinvite", v.disinvite);
  Opt(w, "update", v.update);
  Opt(w, "flags", v.flags);
  Opt(w, "message", v.message);
  w.EndObject();
}
Status ReadJson(JsonValue& v, EventServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("target", target);
    FIELD("type", type);
    FIELD("join", join);
    FIELD("leave", leave);
    FIELD("change", change);
    FIELD("switchto", switch_to);
    FIELD("resumed", resumed);
    FIELD("invite", invite);
    FIELD("disinvite", disinvite);
    FIELD("update", update);
    FIELD("flags", flags);
    FIELD("message", message);
    return Ok();
  });
}

// ----------------------------------------------------------------------------
// Transient data.

Status TransientDataClientMessage::CheckValid() const {
  // Only "set" and "remove" need a key. Other non-empty types pass here, including ones this code
  // does not know.
  if (type.empty()) return Failure("type missing");
  if ((type == "set" || type == "remove") && key.empty()) return Failure("key missing");
  return Ok();
}

void WriteJson(JsonWriter& w, const TransientDataClientMessage& v) {
  w.BeginObject();
  S(w, "type", v.type);
  SO(w, "key", v.key);
  RawO(w, "value", v.value);
  // A ttl of 0 is left out and so looks the same as no ttl.
  IO(w, "ttl", v.ttl);
  w.EndObject();
}
Status ReadJson(JsonValue& v, TransientDataClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("type", type);
    // The macro reads out.key here, so the member does not clash with the lambda parameter of the
    // same name.
    FIELD("key", key);
    FIELD("value", value);
    FIELD("ttl", ttl);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const TransientDataServerMessage& v) {
  w.BeginObject();
  S(w, "type", v.type);
  SO(w, "key", v.key);
  // JSON null serves as "not set" for both values. A value that is null is therefore left out and
  // not sent as null.
  if (!v.old_value.is_null()) Obj(w, "oldvalue", v.old_value);
  if (!v.value.is_null()) Obj(w, "value", v.value);
  // An empty map is treated like a missing one, so the receiver gets no "data" key in either case.
  if (v.data && !v.data->empty()) Obj(w, "data", *v.data);
  w.EndObject();
}
Status ReadJson(JsonValue& v, TransientDataServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("key", key);
    FIELD("oldvalue", old_value);
    FIELD("value", value);
    FIELD("data", data);
    return Ok();
  });
}

// ----------------------------------------------------------------------------
// Internal messages.

Status CommonSessionInternalClientMessage::CheckValid() const {
  // Both ids are needed by the add, update and remove messages, which reach this check through
  // InternalClientMessage::CheckValid.
  if (session_id.empty()) return Failure("sessionid missing");
  if (room_id.empty()) return Failure("roomid missing");
  return Ok();
}

namespace {
// Writes the two shared ids into an object the caller has already opened, so that they come first
// in the add, update and remove messages.
void WriteCommonSessionFields(JsonWriter& w, const CommonSessionInternalClientMessage& v) {
  S(w, "sessionid", v.session_id);
  S(w, "roomid", v.room_id);
}
// Returns Ok for unknown keys, so the message readers call it as their last step, after their own
// fields.
Status ReadCommonSessionField(std::string_view key, JsonValue& val,
                              CommonSessionInternalClientMessage& out) {
  FIELD("sessionid", session_id);
  FIELD("roomid", room_id);
  return Ok();
}
}  // namespace

void WriteJson(JsonWriter& w, const AddSessionOptions& v) {
  w.BeginObject();
  SO(w, "actorId", v.actor_id);
  SO(w, "actorType", v.actor_type);
  w.EndObject();
}
Status ReadJson(JsonValue& v, AddSessionOptions& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("actorId", actor_id);
    FIELD("actorType", actor_type);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const AddSessionInternalClientMessage& v) {
  w.BeginObject();
  WriteCommonSessionFields(w, v);
  SO(w, "userid", v.user_id);
  RawO(w, "user", v.user);
  // Flags of 0 are left out, but incall is an optional, so a 0 that was set explicitly is still
  // written.
  UO(w, "flags", v.flags);
  if (v.in_call) I(w, "incall", *v.in_call);
  Opt(w, "options", v.options);
  w.EndObject();
}
Status ReadJson(JsonValue& v, AddSessionInternalClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("userid", user_id);
    FIELD("user", user);
    FIELD("flags", flags);
    FIELD("incall", in_call);
    FIELD("options", options);
    return ReadCommonSessionField(key, val, out);
  });
}

// Both values are optional, which separates "not mentioned" from "set to 0". An update that resets
// flags writes "flags" as 0, while one that only changes incall has no flags key.
void WriteJson(JsonWriter& w, const UpdateSessionInternalClientMessage& v) {
  w.BeginObject();
  WriteCommonSessionFields(w, v);
  if (v.flags) U(w, "flags", *v.flags);
  if (v.in_call) I(w, "incall", *v.in_call);
  w.EndObject();
}
Status ReadJson(JsonValue& v, UpdateSessionInternalClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("flags", flags);
    FIELD("incall", in_call);
    return ReadCommonSessionField(key, val, out);
  });
}

void WriteJson(JsonWriter& w, const RemoveSessionInternalClientMessage& v) {
  w.BeginObject();
  WriteCommonSessionFields(w, v);
  SO(w, "userid", v.user_id);
  w.EndObject();
}
Status ReadJson(JsonValue& v, RemoveSessionInternalClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("userid", user_id);
    return ReadCommonSessionField(key, val, out);
  });
}

void WriteJson(JsonWriter& w, const InCallInternalClientMessage& v) {
  w.BeginObject();
  I(w, "incall", v.in_call);
  w.EndObject();
}
Status ReadJson(JsonValue& v, InCallInternalClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("incall", in_call);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const DialoutStatusInternalClientMessage& v) {
  w.BeginObject();
  S(w, "callid", v.call_id);
  S(w, "status", v.status);
  SO(w, "cause", v.cause);
  // A code of 0 is treated as not set and is left out.
  IO(w, "code", v.code);
  SO(w, "message", v.message);
  w.EndObject();
}
Status ReadJson(JsonValue& v, DialoutStatusInternalClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("callid", call_id);
    FIELD("status", status);
    FIELD("cause", cause);
    FIELD("code", code);
    FIELD("message", message);
    return Ok();
  });
}

// The "error" and "status" types each need the part of the same name. Only its presence is
// checked, not its content, and other non-empty types pass.
Status DialoutInternalClientMessage::CheckValid() const {
  if (type.empty()) return Failure("type missing");
  if (type == "error" && !error) return Failure("error missing");
  if (type == "status" && !status) return Failure("status missing");
  return Ok();
}

void WriteJson(JsonWriter& w, const DialoutInternalClientMessage& v) {
  w.BeginObject();
  S(w, "type", v.type);
  SO(w, "roomid", v.room_id);
  Opt(w, "error", v.error);
  Opt(w, "status", v.status);
  w.EndObject();
}
Status ReadJson(JsonValue& v, DialoutInternalClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("roomid", room_id);
    FIELD("error", error);
    FIELD("status", status);
    return Ok();
  });
}

// Uses type to choose the one part that must be present and then hands over to that part's own
// check. Parts that do not belong to the type are not looked at. An unknown type is accepted, so
// code acting on the message has to handle that case.
Status InternalClientMessage::CheckValid() const {
  if (type.empty()) return Failure("type missing");
  if (type == "addsession") {
    if (!add_session) return Failure("addsession missing");
    return add_session->CheckValid();
  }
  if (type == "updatesession") {
    if (!update_session) return Failure("updatesession missing");
    return update_session->CheckValid();
  }
  if (type == "removesession") {
    if (!remove_session) return Failure("removesession missing");
    return remove_session->CheckValid();
  }
  if (type == "incall") {
    if (!in_call) return Failure("incall missing");
    return in_call->CheckValid();
  }
  if (type == "dialout") {
    if (!dialout) return Failure("dialout missing");
    return dialout->CheckValid();
  }
  return Ok();
}

void WriteJson(JsonWriter& w, const InternalClientMessage& v) {
  w.BeginObject();
  S(w, "type", v.type);
  Opt(w, "addsession", v.add_session);
  Opt(w, "updatesession", v.update_session);
  Opt(w, "removesession", v.remove_session);
  Opt(w, "incall", v.in_call);
  Opt(w, "dialout", v.dialout);
  w.EndObject();
}
Status ReadJson(JsonValue& v, InternalClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("addsession", add_session);
    FIELD("updatesession", update_session);
    FIELD("removesession", remove_session);
    FIELD("incall", in_call);
    FIELD("dialout", dialout);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const InternalServerDialoutRequestContents& v) {
  w.BeginObject();
  S(w, "number", v.number);
  RawO(w, "options", v.options);
  w.EndObject();
}
Status ReadJson(JsonValue& v, InternalServerDialoutRequestContents& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("number", number);
    FIELD("options", options);
    return Ok();
  });
}

// The request is a plain member and is always written, while the options inside it appear only
// when set.
void WriteJson(JsonWriter& w, const InternalServerDialoutRequest& v) {
  w.BeginObject();
  S(w, "roomid", v.room_id);
  S(w, "backend", v.backend);
  Obj(w, "request", v.request);
  w.EndObject();
}
Status ReadJson(JsonValue& v, InternalServerDialoutRequest& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("roomid", room_id);
    FIELD("backend", backend);
    FIELD("request", request);
    return Ok();
  });
}

void WriteJson(JsonWriter& w, const InternalServerMessage& v) {
  w.BeginObject();
  S(w, "type", v.type);
  Opt(w, "dialout", v.dialout);
  w.EndObject();
}
Status ReadJson(JsonValue& v, InternalServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("type", type);
    FIELD("dialout", dialout);
    return Ok();
  });
}

// ----------------------------------------------------------------------------
// Envelopes.

Status ClientMessage::CheckValid() {
  // The entry point for checking a decoded client message. It is not const, because the hello and
  // federation checks rewrite URLs and store parsed values in this object. Read those members only
  // after it has returned Ok.
  if (type.empty()) return Failure("type missing");
  if (type == "room") {
    if (!room) return Failure("room missing");
    // A room message without federation has nothing more to check, so even an empty room id
    // passes.
    if (room->federation) return room->federation->CheckValid();
    return Ok();
  }
  if (type == "hello") {
    if (!hello) return Failure("hello missing");
    return hello->CheckValid();
  }
  if (type == "message") {
    if (!message) return Failure("message missing");
    return message->CheckValid();
  }
  if (type == "control") {
    if (!control) return Failure("control missing");
    return control->CheckValid();
  }
  if (type == "internal") {
    if (!internal) return Failure("internal missing");
    return internal->CheckValid();
  }
  if (type == "transient") {
    if (!transient) return Failure("transient missing");
    return transient->CheckValid();
  }
  // Reached by "bye", which needs no part of its own, and by unknown types. Ok from here does not
  // mean that the type is supported.
  return Ok();
}

std::string ClientMessage::String() const { return ToJson(*this); }

// Several parts can be written side by side if they are set. CheckValid on the other end looks
// only at the one that type names.
void WriteJson(JsonWriter& w, const ClientMessage& v) {
  w.BeginObject();
  SO(w, "id", v.id);
  S(w, "type", v.type);
  Opt(w, "hello", v.hello);
  Opt(w, "bye", v.bye);
  Opt(w, "room", v.room);
  Opt(w, "message", v.message);
  Opt(w, "control", v.control);
  Opt(w, "internal", v.internal);
  Opt(w, "transient", v.transient);
  w.EndObject();
}
Status ReadJson(JsonValue& v, ClientMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("id", id);
    FIELD("type", type);
    FIELD("hello", hello);
    FIELD("bye", bye);
    FIELD("room", room);
    FIELD("message", message);
    FIELD("control", control);
    FIELD("internal", internal);
    FIELD("transient", transient);
    return Ok();
  });
}

// Tells whether the connection has to be closed once this message is out. That is so for a bye,
// and for a disinvite from the room the session is in.
bool ServerMessage::CloseAfterSend(std::string_view session_room_id) const {
  if (type == "bye") return true;
  // The room ids must match, so a disinvite for another room leaves the connection open. A session
  // without a room is excluded first, as its empty id would otherwise equal an empty room id in
  // the event.
  if (type == "event" && event && event->target == "roomlist" && event->type == "disinvite" &&
      event->disinvite && !session_room_id.empty() && event->disinvite->room_id == session_room_id) {
    return true;
  }
  return false;
}

// True only for a room message whose data has type "chat" with refresh set. It decodes the raw
// data on each call, so the cheap checks on the event come first.
bool ServerMessage::IsChatRefresh() const {
  if (type != "event" || !event || event->type != "message" || !event->message) return false;
  auto data = event->message->GetData();
  // Undecodable data and missing data are both treated as "not a refresh"; the decoding error is
  // dropped.
  if (!data || !data->has_value()) return false;
  // The first dereference opens the Result and the second the optional, both of which were checked
  // just above.
  const auto& d = **data;
  return d.type == "chat" && d.chat && d.chat->refresh;
}

// Looks at target and type alone, so it is true even if the event has no update part.
bool ServerMessage::IsParticipantsUpdate() const {
  return type == "event" && event && event->target == "participants" && event->type == "update";
}

std::string ServerMessage::String() const { return ToJson(*this); }

void WriteJson(JsonWriter& w, const ServerMessage& v) {
  w.BeginObject();
  SO(w, "id", v.id);
  S(w, "type", v.type);
  Opt(w, "error", v.error);
  Opt(w, "welcome", v.welcome);
  Opt(w, "hello", v.hello);
  Opt(w, "bye", v.bye);
  Opt(w, "room", v.room);
  Opt(w, "message", v.message);
  Opt(w, "control", v.control);
  Opt(w, "event", v.event);
  Opt(w, "transient", v.transient);
  Opt(w, "internal", v.internal);
  Opt(w, "dialout", v.dialout);
  w.EndObject();
}
Status ReadJson(JsonValue& v, ServerMessage& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    FIELD("id", id);
    FIELD("type", type);
    FIELD("error", error);
    FIELD("welcome", welcome);
    FIELD("hello", hello);
    FIELD("bye", bye);
    FIELD("room", room);
    FIELD("message", message);
    FIELD("control", control);
    FIELD("event", event);
    FIELD("transient", transient);
    FIELD("internal", internal);
    FIELD("dialout", dialout);
    return Ok();
  });
}

// Copies the id of the request, so that the client can match the error to what it sent. If the
// request had no id, WriteJson leaves the key out.
ServerMessage NewErrorServerMessage(const ClientMessage& request, Error error) {
  ServerMessage m;
  m.id = request.id;
  m.type = "error";
  m.error = std::move(error);
  return m;
}

// Accepts failures of either kind. Those made by AsFailure keep their code and details, others are
// sent as "internal_error".
ServerMessage NewWrappedErrorServerMessage(const ClientMessage& request, const signaling::Error& failure) {
  return NewErrorServerMessage(request, ToError(failure));
}

// Only decodes. The message still has to pass CheckValid, which also fills in the derived members.
Status DecodeClientMessage(std::string_view data, ClientMessage& out) { return DecodeJson(data, out); }
Status DecodeServerMessage(std::string_view data, ServerMessage& out) { return DecodeJson(data, out); }

// ----------------------------------------------------------------------------

std::string Bandwidth::String() const {
  static constexpr struct {
    uint64_t div;
    // The units are powers of 1024, listed from large to small, so the loop below stops at the
    // largest unit that fits. Any new entry has to keep that order.
    const char* unit;
  } kUnits[] = {{1ull << 30, "Gbps"}, {1ull << 20, "Mbps"}, {1ull << 10, "Kbps"}};
  char buf[64];
  for (const auto& u : kUnits) {
    if (bits_ < u.div) continue;
    // Exact multiples are shown without decimals: 2097152 gives "2 Mbps", not "2.00 Mbps".
    if (bits_ % u.div == 0) {
      std::snprintf(buf, sizeof(buf), "%llu %s", static_cast<unsigned long long>(bits_ / u.div), u.unit);
    } else {
      // Truncate to two decimals: integer arithmetic avoids rounding.
      const unsigned long long whole = bits_ / u.div;
      // Scales the remainder to hundredths of the unit. For 1000000 bits the unit is Kbps, whole
      // is 976 and the remainder 576; 57600 / 1024 is 56, which gives "976.56 Kbps". The %02llu
      // format keeps a leading zero, so 5 hundredths print as ".05".
      const unsigned long long frac = static_cast<unsigned long long>(
          (static_cast<unsigned __int128>(bits_ % u.div) * 100) / u.div);
      std::snprintf(buf, sizeof(buf), "%llu.%02llu %s", whole, frac, u.unit);
    }
    return buf;
  }
  // Reached for values below 1024, including 0, which gives "0 bps".
  std::snprintf(buf, sizeof(buf), "%llu bps", static_cast<unsigned long long>(bits_));
  return buf;
}

}  // namespace signaling::api
