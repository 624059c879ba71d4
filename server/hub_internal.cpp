// Internal clients: their hello, their messages, the virtual sessions they
// carry and the dial-out bookkeeping of the hub.
#include <algorithm>

#include <boost/json/parse.hpp>

#include "async/loops.h"
#include "backend/api.h"
#include "backend/checksum.h"
#include "server/backend_room_request.h"
#include "server/hello_auth.h"
#include "server/hub.h"

namespace signaling::server {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// An internal client proves that it knows the shared secret and is then registered on the same
// path as a client the backend authenticated. Its later messages are dispatched by type on its
// session's loop. Virtual sessions sit in two tables guarded by internalMu_: virtualSessions_ maps
// the owner's public id plus the client's own session id to a sid, and virtualBySid_ maps the sid
// to the object, so a lookup by key passes through both. An added session is announced to the
// backend before it enters the tables and joins its room. The dial-out queries copy
// dialoutSessions_ under the same mutex and filter the copy.
constexpr std::string_view kThrottleHelloInternal = "HelloInternal";
// Shortest "random" of an internal hello.
constexpr size_t kMinInternalRandomLength = 32;
// Lifetime of the call status of a call that has ended.
constexpr std::chrono::seconds kEndedCallStatusTtl{5};

api::ServerMessage ErrorAnswer(const api::ClientMessage& request, api::Error error) {
  return api::NewErrorServerMessage(request, std::move(error));
}

// Clamping comes before the cast, so the value fits an int: -1 becomes 0 and 3000000000 becomes
// 2147483647.
int ClampInCall(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, 0, INT32_MAX)); }

// Wall-clock time, since the result is stored as the creation time inside session ids; a steady
// clock has no meaning outside its own process or machine.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ValidInternalToken: the token is the lower-case hex HMAC-SHA256 of the
// random text keyed with the shared secret; the random text has at least 32
// characters. Compared in constant time.
bool ValidInternalToken(std::string_view random, std::string_view token, std::string_view secret) {
  // An empty secret matches no token. The length is counted in bytes: 31 are refused, 32 are
  // accepted.
  if (secret.empty() || random.size() < kMinInternalRandomLength) return false;
  return backend::ConstantTimeEqual(token, backend::CalculateBackendChecksum(random, "", secret));
}

// Owner "abc" and session "sip-1" give "abc|sip-1". The owner's part keeps two internal clients
// apart that use the same session id.
std::string Hub::virtualSessionKey(const api::PublicSessionId& ownerId, const std::string& sessionId) {
  return ownerId + "|" + sessionId;
}

// --------------------------------------------------------------------------
// Hello.

asio::awaitable<void> Hub::processHelloInternal(std::shared_ptr<HubClient> client, api::ClientMessage& message) {
  auto& logger = ctx_.Logger();
  // Copied, because the settings snapshot is released at the end of this statement. The whole
  // hello is then judged by one secret, even if the settings are replaced during an await.
  const std::string secret = settings_.load()->internalSecret;
  // Without a configured secret internal clients are refused before the throttler is asked, so
  // such a hello is not counted as a failed attempt.
  if (secret.empty()) {
    client->SendMessage(ErrorAnswer(message, api::NewError("invalid_client_type", "The client type is not supported.")));
    co_return;
  }
  // Asked before the token is looked at, so an address that is already blocked gets no answer
  // about its token. The result also carries the throttle callback that refuse uses.
  auto check = throttler_->CheckBruteforce(ctx_, client->RemoteAddr(), kThrottleHelloInternal);
  if (!check.status.ok()) {
    if (check.status.error().Is(async::kErrBruteforceDetected)) {
      client->SendMessage(ErrorAnswer(message, api::NewError("too_many_requests", "Too many requests.")));
    } else {
      LOGF(logger, "Error checking for bruteforce: %s", check.status.error().c_str());
      client->SendMessage(ErrorAnswer(message, api::ToError(check.status.error())));
    }
    co_return;
  }
  // Awaits the throttle first and sends the error afterwards, so a delay there also delays the
  // answer. It captures this frame by reference and must be awaited before the frame ends, as both
  // uses below do.
  auto refuse = [&](api::Error error) -> asio::awaitable<void> {
    if (check.throttle) {
      auto op = check.throttle(ctx_);
      co_await std::move(op);
    }
    client->SendMessage(ErrorAnswer(message, std::move(error)));
  };
  const auto& auth = *message.hello->auth;
  // Missing parameters get the same answer as a wrong token. The caller must have made sure that
  // hello and auth are set.
  if (!auth.internal_params ||
      !ValidInternalToken(auth.internal_params->random, auth.internal_params->token, secret)) {
    co_await refuse(api::NewError("invalid_token", "The passed token is invalid."));
    co_return;
  }
  // Looked up only after the token was accepted, so a client with a wrong token is told
  // "invalid_token" whichever backend it names.
  auto backend = GetBackend(auth.internal_params->backend);
  if (!backend) {
    co_await refuse(api::NewError("invalid_backend", "The backend URL is not supported."));
    co_return;
  }
  // Registered like a client the backend authenticated, without a user.
  backend::BackendClientResponse response;
  response.type = "auth";
  response.auth.emplace().version = std::string(backend::kBackendVersion);
  auto op = processRegister(client, message, std::move(backend), std::move(response));
  co_await std::move(op);
}

// --------------------------------------------------------------------------
// Messages.

asio::awaitable<void> Hub::processInternalMsg(std::shared_ptr<ClientSession> session, api::ClientMessage& message) {
  ASSERT_OWNER(session->Executor());
  auto& logger = ctx_.Logger();
  if (!session->IsInternal()) {
    LOGF(logger, "Ignore internal message %s from %s", message.String().c_str(), session->PublicId().c_str());
    co_return;
  }
  // The answer to a request of the server (a dial-out).
  if (session->ProcessResponse(message)) co_return;

  const auto& msg = *message.internal;
  // Each branch needs the type and its payload: an "incall" without in_call falls through to the
  // log line at the end instead of dereferencing an empty value.
  if (msg.type == "incall" && msg.in_call) {
    // The room is told only when SetInCall reports a change, and only if the session is in a room.
    if (session->SetInCall(ClampInCall(msg.in_call->in_call))) {
      if (auto room = session->GetRoom()) room->NotifySessionChanged(session, kSessionChangeInCall);
    }
  } else if (msg.type == "addsession" && msg.add_session) {
    auto op = processAddSession(session, message);
    co_await std::move(op);
  } else if (msg.type == "updatesession" && msg.update_session) {
    processUpdateSession(session, message);
  } else if (msg.type == "removesession" && msg.remove_session) {
    processRemoveSession(session, message);
  } else if (msg.type == "dialout" && msg.dialout) {
    processDialoutMsg(session, message);
  } else {
    LOGF(logger, "Ignore unsupported internal message %s from %s", message.String().c_str(),
         session->PublicId().c_str());
  }
}

asio::awaitable<void> Hub::processAddSession(std::shared_ptr<ClientSession> session, const api::ClientMessage& message) {
  auto& logger = ctx_.Logger();
  const auto& msg = *message.internal->add_session;
  // Looked up with the client's own backend, so a room of the same id on another backend is not
  // found. An unknown room is logged and the client gets no answer.
  auto room = GetRoomForBackend(msg.room_id, session->Backend());
  if (!room) {
    LOGF(logger, "Ignore add session message %s for invalid room %s from %s", message.String().c_str(),
         msg.room_id.c_str(), session->PublicId().c_str());
    co_return;
  }
  ::signaling::session::SessionIdData data;
  // One record is encoded into both the private and the public id, so the two stand for the same
  // sid. Nothing is registered until later, so an encoding failure below can simply return.
  data.set_sid(nextSid());
  data.set_created(NowMicros());
  if (auto b = session->Backend()) data.set_backend_id(b->Id());
  auto privateId = codec_->EncodePrivate(data);
  if (!privateId.ok()) {
    LOGF(logger, "Could not encode private virtual session id: %s", privateId.error().c_str());
    co_return;
  }
  auto publicId = codec_->EncodePublic(data);
  if (!publicId.ok()) {
    LOGF(logger, "Could not encode public virtual session id: %s", publicId.error().c_str());
    co_return;
  }
  const std::string key = virtualSessionKey(session->PublicId(), msg.session_id);
  // A participant added again replaces the one the client had added before.
  if (auto previous = GetVirtualSession(session->PublicId(), msg.session_id)) {
    {
      MutexLock lock(internalMu_);
      virtualSessions_.erase(key);
    }
    // Closed after the lock is released, since removeVirtualSession takes internalMu_ itself. Only
    // the key was erased above; the entry by sid is left to removeVirtualSession.
    previous->Close();
  }

  auto created = VirtualSession::Create(
      VirtualSession::Params{weak_from_this(), session, events_, *privateId, *publicId, data, msg});
  if (!created.ok()) {
    LOGF(logger, "Could not create virtual session %s: %s", key.c_str(), created.error().c_str());
    session->SendMessage(ErrorAnswer(message, api::NewError("add_failed", "Could not create virtual session.")));
    co_return;
  }
  auto virtualSession = *created;

  // The backend learns of the participant first; a refusal leaves nothing
  // behind.
  const auto url = SignalingUrl(session->BackendUrl());
  backend::BackendClientResponse response;
  std::optional<api::Error> failure;
  // With actor options the participant joins the way a client does, by a room request with actor
  // and in-call state (0 if none is set). Otherwise the backend gets a session request with the
  // action "add".
  if (HasActorOptions(msg.options)) {
    auto request = backend::NewBackendClientRoomRequest(msg.room_id, msg.user_id, *publicId);
    request.room->actorId = msg.options->actor_id;
    request.room->actorType = msg.options->actor_type;
    request.room->inCall = virtualSession->GetInCall().value_or(0);
    auto op = backend_->PerformJSONRequest(BackendContext(), url, request, response);
    Status st = co_await std::move(op);
    if (!st) {
      LOGF(logger, "Could not join virtual session %s at backend %s: %s", publicId->c_str(),
           session->BackendUrl().c_str(), st.error().c_str());
      failure = api::NewError("add_failed", "Could not join virtual session.");
    } else if (response.type == "error") {
      // The request itself succeeded but the backend refused the join. Its own message is passed
      // to the client, or a general text if the answer has no error record.
      LOGF(logger, "Could not join virtual session %s at backend %s: %s", publicId->c_str(),
           session->BackendUrl().c_str(), api::ToJson(response).c_str());
      failure = api::NewError("add_failed",
                              response.error ? response.error->message : "Could not join virtual session.");
    }
  } else {
    auto request = backend::NewBackendClientSessionRequest(msg.room_id, "add", *publicId, msg.user_id, msg.user);
    auto op = backend_->PerformJSONRequest(BackendContext(), url, request, response);
    Status st = co_await std::move(op);
    if (!st) {
      LOGF(logger, "Could not add virtual session %s at backend %s: %s", publicId->c_str(),
           session->BackendUrl().c_str(), st.error().c_str());
      failure = api::NewError("add_failed", "Could not add virtual session.");
    }
  }
  // The owner may have closed while the backend was asked; then there is nobody to answer. Neither
  // table has an entry yet and the session is not counted, so closing it here does not lower the
  // count.
  if (failure || session->IsClosed()) {
    virtualSession->Close();
    if (failure) session->SendMessage(ErrorAnswer(message, *failure));
    co_return;
  }

  {
    // Both entries are made under one lock, so a lookup by key that finds the sid also finds the
    // object.
    MutexLock lock(internalMu_);
    virtualBySid_[data.sid()] = virtualSession;
    virtualSessions_[key] = data.sid();
  }
  // The counterpart is in removeVirtualSession, which counts down only if it erased the entry by
  // sid made above.
  countSession(session->Backend(), kClientTypeVirtual, true);
  LOGF(logger, "Session %s added virtual session %s with initial flags %d", session->PublicId().c_str(),
       publicId->c_str(), static_cast<int>(virtualSession->GetFlags()));
  session->AddVirtualSession(virtualSession);
  virtualSession->SetRoom(room);
  auto joinOp = room->Join(virtualSession, {});
  if (!co_await std::move(joinOp)) {
    // The room closed meanwhile: the participant has nowhere to be.
    virtualSession->LeaveClosedRoom(room);
  }
}

// Unknown rooms and unknown participants are ignored without a log line or an answer, so an update
// that arrives after the removal does no harm.
void Hub::processUpdateSession(const std::shared_ptr<ClientSession>& session, const api::ClientMessage& message) {
  const auto& msg = *message.internal->update_session;
  auto room = GetRoomForBackend(msg.room_id, session->Backend());
  if (!room) return;
  auto virtualSession = GetVirtualSession(session->PublicId(), msg.session_id);
  if (!virtualSession) return;
  // Collects the changes, so an update that alters both flags and in-call state notifies the room
  // once with both bits set, and one that alters nothing does not notify it at all.
  uint32_t changed = 0;
  if (msg.flags && virtualSession->SetFlags(*msg.flags)) changed |= kSessionChangeFlags;
  if (msg.in_call && virtualSession->SetInCall(*msg.in_call)) changed |= kSessionChangeInCall;
  if (changed != 0) room->NotifySessionChanged(virtualSession, changed);
}

void Hub::processRemoveSession(const std::shared_ptr<ClientSession>& session, const api::ClientMessage& message) {
  auto& logger = ctx_.Logger();
  const auto& msg = *message.internal->remove_session;
  if (!GetRoomForBackend(msg.room_id, session->Backend())) {
    LOGF(logger, "Ignore remove session message %s for invalid room %s from %s", message.String().c_str(),
         msg.room_id.c_str(), session->PublicId().c_str());
    return;
  }
  std::shared_ptr<VirtualSession> virtualSession;
  {
    MutexLock lock(internalMu_);
    auto it = virtualSessions_.find(virtualSessionKey(session->PublicId(), msg.session_id));
    if (it == virtualSessions_.end()) return;
    if (auto vs = virtualBySid_.find(it->second); vs != virtualBySid_.end()) virtualSession = vs->second;
    // The key goes at once, so a second remove of the same participant returns above. The entry by
    // sid stays until removeVirtualSession drops it.
    virtualSessions_.erase(it);
  }
  if (!virtualSession) return;
  LOGF(logger, "Session %s removed virtual session %s", session->PublicId().c_str(),
       virtualSession->PublicId().c_str());
  // Runs outside the lock and takes the request along, so that the close can refer to it.
  virtualSession->CloseWithFeedback(session, message);
}

void Hub::processDialoutMsg(const std::shared_ptr<ClientSession>& session, const api::ClientMessage& message) {
  // A copy, because the room id is taken out of it: the room is addressed by the publish call, and
  // the message sent on carries an empty room_id.
  api::DialoutInternalClientMessage msg = *message.internal->dialout;
  const std::string roomId = std::move(msg.room_id);
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  msg.room_id.clear();
  Status st;
  if (msg.type == "status" && msg.status) {
    // Call progress becomes transient data of the room; the status of an
    // ended call goes away after a while.
    BackendServerRoomRequest request;
    request.type = "transient";
    auto& transient = request.transient.emplace();
    transient.action = "set";
    // Call "c1" is kept under "callstatus_c1", so each new status of a call replaces the one
    // before.
    transient.key = "callstatus_" + msg.status->call_id;
    boost::system::error_code ec;
    // The overload with an error code does not throw; the text parsed is what ToJson has just
    // written.
    transient.value = json::parse(api::ToJson(*msg.status), ec);
    if (msg.status->status == "cleared" || msg.status->status == "rejected") {
      // The ttl is counted in nanoseconds: 5 seconds become 5000000000. Other statuses get no ttl
      // here.
      transient.ttl = std::chrono::duration_cast<std::chrono::nanoseconds>(kEndedCallStatusTtl).count();
    }
    events::AsyncMessage am;
    am.type = "room";
    am.room = api::RawJson(api::ToJson(request));
    st = events_->PublishBackendRoomMessage(roomId, session->BackendRef(), am);
  } else {
    api::ServerMessage out;
    out.type = "dialout";
    out.dialout = msg;
    events::AsyncMessage am;
    am.type = "message";
    am.message = std::move(out);
    st = events_->PublishRoomMessage(roomId, session->BackendRef(), am);
  }
  // A failed publish is only logged; the client is not told.
  if (!st) {
    LOGF(ctx_.Logger(), "Error publishing dialout message %s to room %s", api::ToJson(msg).c_str(), roomId.c_str());
  }
}

// --------------------------------------------------------------------------
// Tables.

std::shared_ptr<VirtualSession> Hub::GetVirtualSession(const api::PublicSessionId& ownerId,
                                                       const std::string& sessionId) {
  MutexLock lock(internalMu_);
  auto it = virtualSessions_.find(virtualSessionKey(ownerId, sessionId));
  if (it == virtualSessions_.end()) return nullptr;
  // The key may outlive its session for a moment, so a sid without an object counts as not found.
  auto vs = virtualBySid_.find(it->second);
  return vs == virtualBySid_.end() ? nullptr : vs->second;
}

bool Hub::removeVirtualSession(VirtualSession& session) {
  const uint64_t sid = session.Data().sid();
  forgetDecoded(session.PublicId());
  forgetDecoded(session.PrivateId());
  bool removed = false;
  {
    MutexLock lock(internalMu_);
    // The address is compared as well as the sid, so only the entry of this very object is erased.
    // A repeated call finds nothing, returns false and leaves the count alone.
    if (auto it = virtualBySid_.find(sid); it != virtualBySid_.end() && it->second.get() == &session) {
      virtualBySid_.erase(it);
      removed = true;
    }
    // Its key goes with it, unless a newer session of the participant
    // took it over.
    if (auto owner = session.Owner()) {
      auto key = virtualSessions_.find(virtualSessionKey(owner->PublicId(), session.SessionId()));
      // If "sip-1" was added as sid 7 and again as sid 8, removing 7 finds 8 under the key and
      // leaves it in place.
      if (key != virtualSessions_.end() && key->second == sid) virtualSessions_.erase(key);
    }
  }
  if (removed) countSession(session.Backend(), kClientTypeVirtual, false);
  return removed;
}

std::vector<std::shared_ptr<ClientSession>> Hub::GetDialoutSessions(const std::string& roomId,
                                                                    const backend::BackendPtr& backend) {
  (void)roomId;
  std::vector<std::shared_ptr<ClientSession>> candidates;
  {
    MutexLock lock(internalMu_);
    // Copied so that the checks below, which call into sessions and the session table, run without
    // internalMu_ held.
    for (const auto& [sid, s] : dialoutSessions_) candidates.push_back(s);
  }
  std::vector<std::shared_ptr<ClientSession>> out;
  // Without a backend no session can match, so the result is empty.
  if (!backend) return out;
  for (auto& s : candidates) {
    if (s->InRoom()) continue;
    const std::string url = s->BackendUrl();
    const auto& urls = backend->Urls();
    if (!std::any_of(urls.begin(), urls.end(), [&](const std::string& u) { return url.rfind(u, 0) == 0; })) continue;
    auto client = sessions_.FindClient(s->Data().sid());
    // A session can exist without a live connection while it waits to be resumed; it could not
    // take a call.
    if (!client || !client->IsConnected()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Hub::DialoutSessionInfo> Hub::GetServerInfoDialout() {
  std::vector<std::shared_ptr<ClientSession>> sessions;
  {
    MutexLock lock(internalMu_);
    for (const auto& [sid, s] : dialoutSessions_) sessions.push_back(s);
  }
  std::vector<DialoutSessionInfo> out;
  for (const auto& s : sessions) {
    DialoutSessionInfo info;
    info.sessionId = s->PublicId();
    auto client = sessions_.FindClient(s->Data().sid());
    // The address, user agent, version and features are filled in only for a connected session;
    // others are still listed, with just their id.
    info.connected = client && client->IsConnected();
    if (info.connected) {
      info.address = client->RemoteAddr();
      info.userAgent = client->UserAgent();
      // "name/1.2.3 (details)": the version after the first slash.
      if (auto slash = info.userAgent.find('/'); slash != std::string::npos) {
        auto end = info.userAgent.find(' ', slash + 1);
        // In "name/1.2.3 (details)" the slash is at 4 and the space at 10, so 10 - 4 - 1 = 5
        // characters, "1.2.3", are taken. Without a space the version runs to the end.
        info.version = info.userAgent.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
      }
      info.features = s->GetFeatures();
    }
    out.push_back(std::move(info));
  }
  // Sorted by public id, so the order does not depend on that of the table.
  std::sort(out.begin(), out.end(),
            [](const DialoutSessionInfo& a, const DialoutSessionInfo& b) { return a.sessionId < b.sessionId; });
  return out;
}

}  // namespace signaling::server
