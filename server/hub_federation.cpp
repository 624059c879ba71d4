// The hub's side of federation: joining a room of another installation
// through a FederationClient, leaving it, and the pings that tell the local
// backend which of its users are still in federated rooms.

#include <boost/asio/use_awaitable.hpp>

#include "async/fan_out.h"
#include "async/wait.h"
#include "server/hub.h"

namespace signaling::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A join reuses the session's FederationClient through ChangeRoom or creates a new one, then
// enters it in two tables guarded by federationMu_: federationClients_ holds the client itself,
// keyed by its address, and federatedSessions_ holds a weak reference to the session, keyed by its
// sid. A leave takes the client off the session and drops the session's entry; the client's own
// entry goes through removeFederationClient. Publishing copies the live sessions under the lock,
// groups them by remote room and backend URL and sends one ping per group. Joins and leaves must
// run on the session's executor.
api::ServerMessage ErrorReply(const api::ClientMessage& request, api::Error error) {
  api::ServerMessage m;
  m.id = request.id;
  m.type = "error";
  m.error = std::move(error);
  return m;
}

// FederationError is what the client learns of a failed federation client:
// an error record of the remote server as it is, else "federation_error"
// with the kind of failure in the details.
api::Error FederationError(const Error& failure) {
  if (const auto* e = AsErrorType<api::Error>(failure)) return *e;
  if (!failure.Is(kErrFederationNetwork)) {
    return api::NewError("federation_error", "Failed to create federation client.");
  }
  std::string code = "network_error";
  std::string text = failure.Text();
  // Only the text tells a certificate failure from other network errors. "x: certificate verify
  // failed" gives the code "certificate_verification_error" and the message "tls: failed to verify
  // certificate: x: certificate verify failed"; other texts go out unchanged as "network_error".
  if (text.find("certificate verify failed") != std::string::npos) {
    code = "certificate_verification_error";
    text = "tls: failed to verify certificate: " + text;
  }
  std::string raw;
  api::JsonWriter w(raw);
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("message");
  w.String(text);
  w.EndObject();
  return api::NewErrorDetail("federation_error", "Failed to create federation client.", api::RawJson(std::move(raw)));
}

// The users of one local backend in one federated room.
struct PingGroup {
  std::string roomId;
  std::string backendUrl;
  std::vector<backend::BackendPingEntry> entries;
};

// Hub and group are taken by value, so the coroutine keeps both alive while it is suspended. A
// failed ping is logged here and not passed on to the caller's FanOut.
asio::awaitable<void> SendPingGroup(std::shared_ptr<Hub> hub, PingGroup group) {
  auto ping = hub->GetRoomPing();
  auto op = ping->SendPings(hub->BackendContext(), group.roomId, SignalingUrl(group.backendUrl), group.entries);
  Status st = co_await std::move(op);
  if (!st) {
    LOGF(*hub->Logger(), "Error pinging room %s for active entries %s: %s", group.roomId.c_str(),
         FormatPingEntries(group.entries).c_str(), st.error().c_str());
  }
}

}  // namespace

FederationClient::Options Hub::FederationOptions() const {
  auto settings = settings_.load();
  FederationClient::Options options;
  options.skipVerify = settings->skipFederationVerify;
  options.timeout = settings->federationTimeout;
  return options;
}

void Hub::removeFederationClient(const FederationClient* client) {
  // Released outside the lock.
  std::shared_ptr<FederationClient> removed;
  // Taken after removed is declared, so it is destroyed first and the mutex is free when the
  // reference goes. The pointer passed in serves as a key and is not dereferenced.
  MutexLock lock(federationMu_);
  if (auto it = federationClients_.find(client); it != federationClients_.end()) {
    removed = std::move(it->second);
    federationClients_.erase(it);
  }
}

void Hub::forgetFederatedSession(const ClientSession& session) {
  MutexLock lock(federationMu_);
  federatedSessions_.erase(session.Data().sid());
}

asio::awaitable<void> Hub::processFederatedRoom(std::shared_ptr<ClientSession> session, api::ClientMessage& message) {
  ASSERT_OWNER(session->Executor());
  auto& logger = ctx_.Logger();
  auto& request = *message.room;
  const auto& federation = *request.federation;
  sessions_.Joined(session);
  const auto options = FederationOptions();
  std::shared_ptr<FederationClient> client = session->GetFederationClient();
  Status st;
  if (client && client->CanReuse(federation)) {
    st = client->ChangeRoom(message);
    // A client that is not connected counts as no client: clearing the error lets the creation
    // below run. Other ChangeRoom errors stay in st, skip the creation and are reported to the
    // session.
    if (!st && st.error().Text() == "not connected") {
      client.reset();
      st = Ok();
    }
  } else {
    client.reset();
  }
  if (st && !client) {
    Context ctx = session->GetContext().WithTimeout(session->Executor(), options.timeout);
    auto createOp = FederationClient::Create(std::move(ctx), weak_from_this(), session, message, options);
    auto created = co_await std::move(createOp);
    if (created.ok()) {
      client = std::move(*created);
    } else {
      st = created.error();
    }
  }
  if (!st) {
    // A guest left without a federation client gets a new deadline for joining a room, because
    // Joined was already called above, before the attempt.
    if (session->AuthUserId().empty() && !session->IsInternal() && !session->GetFederationClient()) {
      sessions_.MustJoin(session, Clock::now() + timeouts_.anonymousJoin);
    }
    LOGF(logger, "Error creating federation client to %s for %s to join room %s: %s",
         federation.signaling_url.c_str(), session->PublicId().c_str(), request.room_id.c_str(), st.error().c_str());
    session->SendMessage(ErrorReply(message, FederationError(st.error())));
    co_return;
  }
  if (session->IsClosed()) {
    // The session ended while the connection was being made.
    client->Close();
    co_return;
  }
  {
    // Entered only after the check for a closed session, so one that ended during the connect gets
    // no entry in either table.
    MutexLock lock(federationMu_);
    federationClients_[client.get()] = client;
    federatedSessions_[session->Data().sid()] = session;
  }
  session->SetFederationClient(client);
  std::string roomSessionId = request.session_id;
  if (roomSessionId.empty()) {
    LOGF(logger, "User did not send a room session id, assuming session %s", session->PublicId().c_str());
    roomSessionId = session->PublicId();
  }
  // The prefix marks the id as that of a federated room; publishFederatedSessions takes it off
  // again before pinging the backend.
  if (auto updated = session->UpdateRoomSessionId(std::string(api::kFederatedRoomSessionIdPrefix) + roomSessionId);
      !updated) {
    LOGF(logger, "Error updating room session id for session %s: %s", session->PublicId().c_str(),
         updated.error().c_str());
  }
}

bool Hub::processFederatedLeave(const std::shared_ptr<ClientSession>& session, const api::ClientMessage& message) {
  ASSERT_OWNER(session->Executor());
  auto client = session->DetachFederationClient();
  if (!client) return false;
  forgetFederatedSession(*session);
  if (auto st = client->Leave(&message); !st) {
    LOGF(ctx_.Logger(), "Error leaving room for session %s on federation client %s: %s", session->PublicId().c_str(),
         client->Url().c_str(), st.error().c_str());
    client->Close();
  }
  return true;
}

asio::awaitable<void> Hub::publishFederatedSessions() {
  std::vector<std::shared_ptr<ClientSession>> sessions;
  {
    MutexLock lock(federationMu_);
    for (const auto& [sid, weak] : federatedSessions_) {
      if (auto s = weak.lock()) sessions.push_back(std::move(s));
    }
  }
  std::map<std::pair<std::string, std::string>, PingGroup> groups;
  // The sessions are queried after the lock is released; the shared pointers collected above keep
  // them alive.
  for (const auto& s : sessions) {
    auto client = s->GetFederationClient();
    if (!client || s->BackendUrl().empty()) continue;
    std::string roomSessionId(api::WithoutFederation(s->RoomSessionId()));
    if (roomSessionId.empty()) continue;
    std::string roomId = client->RemoteRoomId();
    // Two users of one backend in remote room "r1" share a group with two entries. The same room
    // seen from another backend gets a group of its own, since a ping goes to one backend URL.
    auto& group = groups[{roomId, s->BackendUrl()}];
    group.roomId = roomId;
    group.backendUrl = s->BackendUrl();
    group.entries.push_back(backend::BackendPingEntry{s->UserId(), std::move(roomSessionId)});
  }
  if (groups.empty()) co_return;
  std::vector<PingGroup> list;
  for (auto& [key, group] : groups) list.push_back(std::move(group));
  // Held by the lambda below, so the hub outlives the pings still under way.
  auto self = shared_from_this();
  co_await async::FanOut(io_.get_executor(), std::move(list),
                         [self](PingGroup group) { return SendPingGroup(self, std::move(group)); });
}

}  // namespace signaling::server
