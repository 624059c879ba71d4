// The hub in a cluster: what it answers the other servers (grpc::ServerHub)
// and what it asks them through the gRPC clients.
#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <grpcpp/support/status_code_enum.h>

#include "async/fan_out.h"
#include "async/run_on.h"
#include "server/hub.h"
#include "server/remote_session.h"
#include "server/session_media.h"

namespace signaling::grpc {
// From grpc/call.h, whose gRPC headers bring thread annotation macros of
// their own.
Error StatusError(::grpc::StatusCode code, std::string message);
}  // namespace signaling::grpc

namespace signaling::server {

namespace asio = boost::asio;

namespace {

// Time allowed for asking the cluster for the sessions of a backend.
constexpr std::chrono::seconds kSessionCountTimeout{1};
// Time allowed for finding the server that holds a session to resume.
constexpr std::chrono::seconds kRemoteResumeTimeout{5};

// A room session lookup on another server, through its gRPC client.
class GrpcRoomSessionPeer : public RoomSessionPeer {
 public:
  explicit GrpcRoomSessionPeer(std::shared_ptr<grpc::Client> client) : client_(std::move(client)) {}
  std::string Target() const override { return client_->Target(); }
  asio::awaitable<Result<std::string>> LookupSessionId(Context ctx, std::string roomSessionId,
                                                       std::string disconnectReason) override {
    return client_->LookupSessionId(std::move(ctx), std::move(roomSessionId), std::move(disconnectReason));
  }

 private:
  // Shared ownership keeps the gRPC client alive for as long as a lookup uses this peer, even if
  // the hub's own set of clients changes meanwhile.
  std::shared_ptr<grpc::Client> client_;
};

// The parallel calls below own what they use: the coroutine that awaits
// them may be cancelled before the last of them has come back.

struct SessionCountState {
  // Atomic because the parallel calls add to it independently. It starts from this server's own
  // count, so the final value covers the whole cluster.
  std::atomic<uint64_t> total{0};
};

// Adds one server's count to the shared total. A server that fails or times out adds nothing, so
// the limit check goes on with the counts that did arrive rather than refusing the session.
asio::awaitable<void> AskSessionCount(std::shared_ptr<SessionCountState> state, std::shared_ptr<grpc::Client> client,
                                      Context ctx, std::string backendUrl) {
  auto count = co_await client->GetSessionCount(ctx, backendUrl);
  if (!count.ok()) {
    LOGF(ctx.Logger(), "Received error while getting session count for %s from %s: %s", backendUrl.c_str(),
         client->Target().c_str(), count.error().c_str());
    co_return;
  }
  if (*count > 0) {
    LOGF(ctx.Logger(), "%d sessions connected for %s on %s", static_cast<int>(*count), backendUrl.c_str(),
         client->Target().c_str());
    state->total += *count;
  }
}

struct InCallState {
  std::atomic<bool> inCall{false};
};

// Asks one server whether the session is in the call. The context is shared by the sibling calls,
// which is why cancelling it here reaches them too.
asio::awaitable<void> AskInCall(std::shared_ptr<InCallState> state, std::shared_ptr<grpc::Client> client, Context ctx,
                                std::string sessionId, std::string roomId, std::string backendUrl) {
  auto r = co_await client->IsSessionInCall(ctx, sessionId, roomId, backendUrl);
  if (!r.ok()) {
    // Once a sibling has found the session and cancelled the context, the remaining calls fail as
    // a matter of course. Only errors that come while the context is still live are worth a log
    // line.
    if (!ctx.Done()) {
      LOGF(ctx.Logger(), "Error checking session %s in call on %s: %s", sessionId.c_str(), client->Target().c_str(),
           r.error().c_str());
    }
    co_return;
  }
  // The first positive answer ends the other calls.
  if (*r && !state->inCall.exchange(true)) ctx.Cancel();
}

// The vector gets its full size before the first call starts and must not be resized while calls
// run, since each call holds a reference into it.
struct InternalSessionsState {
  std::vector<ClusterInternalSessions> results;
};

asio::awaitable<void> AskInternalSessions(std::shared_ptr<InternalSessionsState> state, size_t index,
                                          std::shared_ptr<grpc::Client> client, Context ctx, std::string roomId,
                                          std::vector<std::string> backendUrls) {
  auto r = co_await client->GetInternalSessions(ctx, roomId, backendUrls);
  // Each call writes its own slot.
  auto& out = state->results[index];
  // The target is set before the error check, so a failed entry still tells the caller which
  // server it belongs to.
  out.target = client->Target();
  if (!r.ok()) {
    out.error = r.error();
    co_return;
  }
  // The reply is keyed by session id. It is reduced to plain cluster types here, so callers don't
  // have to handle the protobuf messages.
  for (const auto& [id, data] : r->internalSessions) {
    auto& entry = out.internalSessions[id];
    entry.inCall = static_cast<int>(data.incall());
    entry.features.assign(data.features().begin(), data.features().end());
  }
  for (const auto& [id, data] : r->virtualSessions) out.virtualSessions[id] = static_cast<int>(data.incall());
}

struct TransientState {
  std::vector<ClusterTransientData> results;
};

// Follows the same slot scheme as AskInternalSessions: one index per client, with either the error
// or the entries filled in beside the target.
asio::awaitable<void> AskTransientData(std::shared_ptr<TransientState> state, size_t index,
                                       std::shared_ptr<grpc::Client> client, Context ctx, std::string roomId,
                                       backend::BackendPtr backend) {
  auto r = co_await client->GetTransientData(ctx, roomId, backend);
  auto& out = state->results[index];
  out.target = client->Target();
  if (!r.ok()) {
    out.error = r.error();
    co_return;
  }
  out.entries = std::move(*r);
}

// The mutex keeps the server and the session id together as one answer, so a reader can't see the
// client of one reply with the id of another.
struct ResumeState {
  std::mutex mu;
  std::shared_ptr<grpc::Client> server;
  std::string sessionId;
};

// Asks one server whether it knows the resume id. Failures and empty ids are dropped silently,
// because most servers are expected not to hold the session.
asio::awaitable<void> AskResumeId(std::shared_ptr<ResumeState> state, std::shared_ptr<grpc::Client> client,
                                  Context ctx, std::string resumeId) {
  auto id = co_await client->LookupResumeId(ctx, resumeId);
  if (!id.ok() || id->empty()) co_return;
  {
    std::lock_guard lock(state->mu);
    // A second positive answer may arrive before the cancellation takes effect. It must not
    // overwrite the first, so a set server means the result is already decided.
    if (state->server) co_return;
    state->server = client;
    state->sessionId = *id;
  }
  // Cancelled after the lock's scope has ended, so that nothing triggered by the cancellation runs
  // while the mutex is held.
  ctx.Cancel();  // the first answer wins
}

}  // namespace

// Builds the peers afresh on each call from the current cluster clients. A hub that is already
// gone gives an empty list, which callers see just like a server without peers.
std::vector<std::shared_ptr<RoomSessionPeer>> ClusterRoomSessionPeers(const std::weak_ptr<Hub>& weak) {
  std::vector<std::shared_ptr<RoomSessionPeer>> peers;
  auto hub = weak.lock();
  if (!hub) return peers;
  for (auto& client : hub->ClusterClients()) peers.push_back(std::make_shared<GrpcRoomSessionPeer>(std::move(client)));
  return peers;
}

std::vector<std::shared_ptr<grpc::Client>> Hub::ClusterClients() const {
  // Loaded once into a local, so the null check and the use see the same object even if the
  // cluster clients are replaced in between. Null means that no cluster is set up, and gives an
  // empty list.
  auto clients = cluster_.load();
  return clients ? clients->GetClients() : std::vector<std::shared_ptr<grpc::Client>>{};
}

std::vector<grpc::BackendServerInfoGrpc> Hub::GetServerInfoGrpc() const {
  auto clients = cluster_.load();
  return clients ? clients->GetServerInfoGrpc() : std::vector<grpc::BackendServerInfoGrpc>{};
}

bool Hub::HasClusterPeers() const { return !ClusterClients().empty(); }

// --------------------------------------------------------------------------
// Asking the other servers.

asio::awaitable<bool> Hub::clusterSessionLimitExceeded(backend::BackendPtr backend, std::string backendUrl) {
  auto clients = ClusterClients();
  const uint64_t limit = backend->Limit();
  // A limit of 0 means unlimited. Without peers there is nothing to add to the local count, so the
  // cluster has no say and the answer is no.
  if (limit == 0 || clients.empty()) co_return false;
  auto state = std::make_shared<SessionCountState>();
  // Seeded before the calls start, because a later plain store would wipe out counts already
  // added.
  state->total = backend->Len();
  Context ctx = ctx_.WithTimeout(io_.get_executor(), kSessionCountTimeout);
  auto executor = co_await asio::this_coro::executor;
  // The lambda captures everything by value, and each call gets its own copies. A reference to
  // this coroutine's locals could dangle if the coroutine were cancelled while calls are still
  // running.
  co_await async::FanOut(executor, std::move(clients), [state, ctx, backendUrl](std::shared_ptr<grpc::Client> c) {
    return AskSessionCount(state, std::move(c), ctx, backendUrl);
  });
  ctx.Cancel();
  // Reaching the limit exactly is still allowed. With a limit of 10, 6 sessions here and 4
  // elsewhere give 10 and pass, while 5 elsewhere give 11 and exceed it.
  co_return state->total.load() > limit;
}

asio::awaitable<bool> Hub::IsSessionInCallElsewhere(Context ctx, std::string sessionId, std::string roomId,
                                                    std::string backendUrl) {
  auto clients = ClusterClients();
  if (clients.empty()) co_return false;
  auto state = std::make_shared<InCallState>();
  // A child context, so that the first positive answer stops only these calls and leaves the
  // caller's own context usable.
  Context callCtx = ctx.WithCancel();
  auto executor = co_await asio::this_coro::executor;
  co_await async::FanOut(executor, std::move(clients),
                         [state, callCtx, sessionId, roomId, backendUrl](std::shared_ptr<grpc::Client> c) {
                           return AskInCall(state, std::move(c), callCtx, sessionId, roomId, backendUrl);
                         });
  callCtx.Cancel();
  // False also covers the case where servers failed to answer: only an explicit yes from a peer
  // counts as being in the call.
  co_return state->inCall.load();
}

asio::awaitable<std::vector<ClusterInternalSessions>> Hub::GetClusterInternalSessions(
    Context ctx, std::string roomId, std::vector<std::string> backendUrls) {
  auto clients = ClusterClients();
  auto state = std::make_shared<InternalSessionsState>();
  // One slot per client, sized before any call starts. The results therefore keep the order of the
  // clients, whichever server answers first.
  state->results.resize(clients.size());
  std::vector<std::pair<size_t, std::shared_ptr<grpc::Client>>> items;
  // Each client is paired with its index, since FanOut hands a call just its item and the call has
  // to know which slot is its own.
  for (size_t i = 0; i < clients.size(); ++i) items.emplace_back(i, clients[i]);
  auto executor = co_await asio::this_coro::executor;
  co_await async::FanOut(executor, std::move(items),
                         [state, ctx, roomId, backendUrls](std::pair<size_t, std::shared_ptr<grpc::Client>> item) {
                           return AskInternalSessions(state, item.first, std::move(item.second), ctx, roomId,
                                                      backendUrls);
                         });
  // Taking the results out of the shared state relies on FanOut having waited for the calls, as no
  // call may still be writing to its slot at this point.
  co_return std::move(state->results);
}

asio::awaitable<std::vector<ClusterTransientData>> Hub::GetClusterTransientData(Context ctx, std::string roomId,
                                                                                backend::BackendPtr backend) {
  auto clients = ClusterClients();
  auto state = std::make_shared<TransientState>();
  // Uses the same slot per client as GetClusterInternalSessions, so a server that failed still
  // appears in the result, with its error.
  state->results.resize(clients.size());
  std::vector<std::pair<size_t, std::shared_ptr<grpc::Client>>> items;
  for (size_t i = 0; i < clients.size(); ++i) items.emplace_back(i, clients[i]);
  auto executor = co_await asio::this_coro::executor;
  co_await async::FanOut(executor, std::move(items),
                         [state, ctx, roomId, backend](std::pair<size_t, std::shared_ptr<grpc::Client>> item) {
                           return AskTransientData(state, item.first, std::move(item.second), ctx, roomId, backend);
                         });
  co_return std::move(state->results);
}

// --------------------------------------------------------------------------
// Answering the other servers. These run on the hub's loop: a session's or
// a room's state is read from what its owner published (lock-free
// snapshots and the session table), or awaited on the owner's loop.

std::string Hub::GetSessionIdByResumeId(const std::string& resumeId) {
  // The resume id is a session's private id. Decoding it yields the sid that finds the session in
  // the table, and an id that doesn't decode gives an empty result.
  auto data = decodePrivate(resumeId);
  if (!data) return {};
  auto session = sessions_.Find(data->sid());
  // A matching sid is not enough: the whole id must equal the session's current private id,
  // otherwise the caller is told nothing about the session.
  if (!session || session->PrivateId() != resumeId) return {};
  return session->PublicId();
}

Result<std::string> Hub::GetSessionIdByRoomSessionId(const std::string& roomSessionId) {
  auto id = roomSessions_->GetSessionId(roomSessionId);
  if (!id.ok()) {
    // The local error kind is turned into its gRPC counterpart, so that the asking server can tell
    // an unknown id from a lookup that failed.
    if (id.error().Is(kErrKindUnknownRoomSessionId)) return grpc::UnknownRoomSessionIdError();
    return id.error();
  }
  return *id;
}

void Hub::DisconnectSessionByRoomSessionId(const std::string& sessionId, const std::string& roomSessionId,
                                           const std::string& reason) {
  auto session = GetClientSessionByPublicId(sessionId);
  // The session may have gone since the other server looked it up, in which case there is nothing
  // left to disconnect.
  if (!session) return;
  LOGF(ctx_.Logger(), "Closing session %s because same room session %s connected", session->PublicId().c_str(),
       roomSessionId.c_str());
  disconnectSessionByRoomSessionId(session, reason);
}

// Reports two separate facts: found says that this server holds the session, inCall that it is in
// the call of this room. A session in another room or on another backend is found but not in the
// call.
grpc::ServerHub::InCall Hub::IsSessionIdInCall(const std::string& sessionId, const std::string& roomId,
                                               const std::string& backendUrl) {
  InCall result;
  auto session = GetClientSessionByPublicId(sessionId);
  if (!session) return result;
  result.found = true;
  // What the session published of its room, and the room's call snapshot.
  if (!session->IsInRoom(roomId)) return result;
  auto backend = session->Backend();
  // The room id alone doesn't identify a room, as rooms are looked up by id and backend. The URL
  // must therefore belong to the session's backend, a check that is skipped when the session has
  // none.
  if (backend && !backend->HasUrl(backendUrl)) return result;
  // An internal session counts as in the call as soon as it is in the room; the room's call
  // snapshot is not consulted for it.
  if (session->IsInternal()) {
    result.inCall = true;
    return result;
  }
  auto room = rooms_.Get(roomId, backend);
  result.inCall = room && room->IsSessionInCall(*session);
  return result;
}

backend::BackendPtr Hub::GetBackend(const std::optional<boost::urls::url>& url) {
  // A request that names no backend URL falls back to the compat backend.
  if (!url) return backend_->GetCompatBackend();
  return backend_->GetBackend(url->buffer());
}

std::optional<grpc::InternalSessions> Hub::GetInternalSessions(const std::string& roomId,
                                                               const backend::BackendPtr& backend) {
  auto room = rooms_.Get(roomId, backend);
  // No value means that the room doesn't exist here, which differs from an existing room that has
  // no such sessions and gives two empty lists.
  if (!room) return std::nullopt;
  // What the room's loop published of its members; in-call values and
  // features are the sessions' own published values.
  auto members = room->GetInternalMembers();
  grpc::InternalSessions result;
  for (const auto& s : members->internal) {
    auto& entry = result.internalSessions.emplace_back();
    entry.set_sessionid(s->PublicId());
    // The field is unsigned, so an unset value becomes 0 and a negative one is raised to 0 before
    // the cast. Without the clamp, -1 would go out as 4294967295.
    entry.set_incall(static_cast<uint32_t>(std::max(0, s->GetInCall().value_or(0))));
    for (const auto& f : s->GetFeatures()) entry.add_features(f);
  }
  for (const auto& s : members->virtuals) {
    auto& entry = result.virtualSessions.emplace_back();
    entry.set_sessionid(s->PublicId());
    entry.set_incall(static_cast<uint32_t>(std::max(0, s->GetInCall().value_or(0))));
  }
  return result;
}

std::optional<api::TransientDataEntries> Hub::GetTransientEntries(const std::string& roomId,
                                                                  const backend::BackendPtr& backend) {
  auto room = rooms_.Get(roomId, backend);
  if (!room) return std::nullopt;
  auto entries = room->TransientData()->GetEntries();
  // An existing room without entries answers with an empty set; no value is kept for a room that
  // isn't on this server.
  return entries ? std::move(*entries) : api::TransientDataEntries{};
}

asio::awaitable<Result<::grpc::GetPublisherIdReply>> Hub::GetPublisherIdForSessionId(Context ctx,
                                                                                     std::string sessionId,
                                                                                     std::string streamType) {
  LOGF(ctx_.Logger(), "Get %s publisher id for session %s", streamType.c_str(), sessionId.c_str());
  auto session = GetClientSessionByPublicId(sessionId);
  if (!session) co_return grpc::StatusError(::grpc::StatusCode::NOT_FOUND, "no such session");
  // The session's publishers belong to its loop.
  auto publisher = co_await async::SpawnAndWait(
      session->Executor(),
      [](std::shared_ptr<ClientSession> session, Context ctx,
         std::string streamType) -> asio::awaitable<std::shared_ptr<sfu::Publisher>> {
        // Runs on the session's executor. The lambda takes its arguments as parameters instead of
        // captures, because parameters are copied into the coroutine frame while captures would
        // die with the temporary lambda.
        auto media = session->Media();
        if (!media) co_return nullptr;
        co_return co_await media->GetOrWaitForPublisher(std::move(ctx), std::move(streamType));
      }(session, ctx, streamType));
  // Another server can only use a publisher on a media proxy that it can
  // connect to; a publisher on this server's own Janus has no such address.
  auto onProxy = std::dynamic_pointer_cast<sfu::PublisherWithConnectionUrl>(publisher);
  // One check covers both cases: the cast yields null for a missing publisher as well as for one
  // without a connection URL.
  if (!onProxy) co_return grpc::StatusError(::grpc::StatusCode::NOT_FOUND, "no such publisher");
  auto [url, ip] = onProxy->GetConnectionURL();
  ::grpc::GetPublisherIdReply reply;
  reply.set_publisherid(onProxy->Id());
  reply.set_proxyurl(url);
  reply.set_ip(ip);
  // Tokens are added only if the current media server connection can issue them; otherwise the
  // reply carries just the id, URL and address.
  if (auto issuer = std::dynamic_pointer_cast<sfu::ProxyTokenIssuer>(Mcu())) {
    auto connectToken = issuer->CreateProxyToken("");
    if (!connectToken.ok()) {
      LOGF(ctx_.Logger(), "Error creating proxy token for connection: %s", connectToken.error().c_str());
      co_return grpc::StatusError(::grpc::StatusCode::INTERNAL, "error creating proxy connect token");
    }
    // Two tokens are needed, one for the connection to the proxy and one bound to this publisher.
    // If either can't be made the whole call fails, so a reply never carries just one of them.
    auto publisherToken = issuer->CreateProxyToken(onProxy->Id());
    if (!publisherToken.ok()) {
      LOGF(ctx_.Logger(), "Error creating proxy token for publisher %s: %s", onProxy->Id().c_str(),
           publisherToken.error().c_str());
      co_return grpc::StatusError(::grpc::StatusCode::INTERNAL, "error creating proxy publisher token");
    }
    reply.set_connecttoken(*connectToken);
    reply.set_publishertoken(*publisherToken);
  }
  co_return reply;
}

// --------------------------------------------------------------------------
// Proxied sessions.

asio::awaitable<Status> Hub::ProxySession(std::shared_ptr<grpc::ProxySessionStream> stream) {
  const auto& md = stream->GetMetadata();
  auto link = std::make_shared<ProxiedClientLink>(io_.get_executor(), ctx_.LoggerPtr(), md.sessionId);
  // The stream stands in for the client's WebSocket: its messages are
  // handled as the client's, starting with the hello that resumes.
  auto client = std::make_shared<HubClient>(weak_from_this(), link, nextSid(), md.remoteAddr, md.country,
                                            md.userAgent);
  // The client is registered and its hello timeout started before reading begins, so the first
  // message already finds it in the state of a newly connected client.
  sessions_.Opened(client);
  startExpectHello(client);
  // The reader runs as a task of its own, because this coroutine is needed for sending. If the
  // spawn is refused, the reader's body never ran and its cleanup guard doesn't exist, so the link
  // and the client are closed by hand here.
  if (!tasks_->Spawn(io_.get_executor(), readProxied(client, link, stream))) {
    link->Close();
    processClosed(client);
    co_return Error("the hub is stopping");
  }
  // The call sends until the link closes (the session sent the client
  // away, the stream broke, or the client went away).
  co_await link->Run(stream);
  co_return Ok();
}

asio::awaitable<void> Hub::readProxied(std::shared_ptr<HubClient> client, std::shared_ptr<ProxiedClientLink> link,
                                       std::shared_ptr<grpc::ProxySessionStream> stream) {
  // Copied because it is used for logging throughout the loop.
  const std::string sessionId = stream->GetMetadata().sessionId;
  // However the reading ends (also when the hub stops and cancels it), the
  // client is gone and the call ends.
  struct Done {
    Hub* hub;
    std::shared_ptr<HubClient> client;
    std::shared_ptr<ProxiedClientLink> link;
    // A destructor covers each way out, including the coroutine frame being destroyed on
    // cancellation. Closing the link lets Run return in ProxySession, and processClosed then
    // removes the client from the hub.
    ~Done() {
      link->Close();
      hub->processClosed(client);
    }
  } done{this, client, link};
  for (;;) {
    auto received = co_await stream->Read();
    if (!received.ok()) {
      // Cancellation is the normal way for a stream to end, so it leaves the loop without a log
      // line.
      if (!received.error().Is(kErrCanceled)) {
        LOGF(ctx_.Logger(), "Error reading from remote client for session %s: %s", sessionId.c_str(),
             received.error().c_str());
      }
      break;
    }
    // A null message marks the end of the stream. The link is checked as well, so that a message
    // read after the session was closed isn't processed any more.
    if (!*received || !link->IsConnected()) break;
    pool::Buffer data(std::move(*(*received)->mutable_message()));
    // Awaited before the next read, so the messages of a client are handled one at a time and in
    // the order they arrived.
    co_await processMessage(client, data);
  }
}

// Tries to hand the resuming client over to the server that holds its session. True means that the
// hello has been dealt with here; false leaves it to the caller to answer, for example when no
// peer knows the id.
asio::awaitable<bool> Hub::resumeRemote(std::shared_ptr<HubClient> client, const api::ClientMessage& message) {
  // A session is proxied only once: a proxied client is not sent on.
  if (client->IsLinked() || !client->Conn()) co_return false;
  auto clients = ClusterClients();
  if (clients.empty()) co_return false;
  auto& logger = ctx_.Logger();
  const std::string resumeId = message.hello->resume_id;
  auto found = std::make_shared<ResumeState>();
  // Derived from the hub's context, so the lookup ends on the first answer, after the timeout, or
  // when the hub stops.
  Context ctx = ctx_.WithTimeout(io_.get_executor(), kRemoteResumeTimeout);
  auto executor = co_await asio::this_coro::executor;
  co_await async::FanOut(executor, std::move(clients), [found, ctx, resumeId](std::shared_ptr<grpc::Client> c) {
    return AskResumeId(found, std::move(c), ctx, resumeId);
  });
  ctx.Cancel();
  std::shared_ptr<grpc::Client> server;
  std::string sessionId;
  {
    // Server and id are copied out under the same lock that the calls write under, so they belong
    // to one answer.
    std::lock_guard lock(found->mu);
    server = found->server;
    sessionId = found->sessionId;
  }
  // The lookup may have taken seconds, and the client may have disconnected in the meantime. A
  // remote session is then not worth opening.
  if (!server || !client->IsConnected()) co_return false;
  auto remote = RemoteSession::Create(ctx_, client, server, sessionId);
  if (!remote.ok()) {
    LOGF(logger, "Could not create remote session %s on %s: %s", sessionId.c_str(), server->Target().c_str(),
         remote.error().c_str());
    co_return false;
  }
  // Attached before anything is sent, so the client already has its remote session when the other
  // server starts to reply.
  client->SetRemote(*remote);
  // The client's own hello is passed on, and the other server performs the resume as if the client
  // had connected there directly. ProxySession is the receiving end.
  Status st = co_await (*remote)->Send(message.String());
  if (!st.ok()) {
    LOGF(logger, "Could not start remote session %s on %s: %s", sessionId.c_str(), server->Target().c_str(),
         st.error().c_str());
    (*remote)->Close();
    // True despite the failure: the client was already tied to the remote session, which has just
    // been closed, so the caller must not go on to answer the hello locally.
    co_return true;
  }
  LOGF(logger, "Proxy session %s to %s", sessionId.c_str(), server->Target().c_str());
  // Marks the hello as done only after it was sent on successfully, so the client no longer counts
  // as one still waiting to say hello.
  sessions_.HelloDone(client);
  co_return true;
}

}  // namespace signaling::server
