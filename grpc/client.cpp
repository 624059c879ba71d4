/*
 * Makes calls to one peer server over a gRPC channel shared by four stubs. A unary call counts
 * itself, takes the current connection, passes CallUnary a lambda that starts the stub's callback
 * method, and turns the status and reply into a Result; a proxied session gets the channel itself.
 * The shared state is connection_, guarded by mu_: Create fills it, connection() swaps it after a
 * credentials change, and Close empties it, after which calls return ClosedError. A call keeps its
 * own shared_ptr to the connection, so a swap or Close never destroys a channel under it.
 */
#include "grpc/client.h"

#include <boost/json/parse.hpp>
#include <grpcpp/grpcpp.h>

#include "dns/monitor.h"
#include "grpc/call.h"
#include "grpc/metrics.h"
#include "grpc/session_proxy.h"
#include "internal/strings.h"
#include "proto/grpc/backend.grpc.pb.h"
#include "proto/grpc/internal.grpc.pb.h"
#include "proto/grpc/sessions.grpc.pb.h"
#include "proto/grpc/sfu.grpc.pb.h"
#include "session/session_id.h"

namespace signaling::grpc {

namespace asio = boost::asio;

// One channel with the stubs that use it, replaced as a unit. It is held by shared_ptr because
// calls still running on a replaced connection need their stubs until they finish.
struct Client::Connection {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::RpcBackend::Stub> backend;
  std::unique_ptr<::grpc::RpcInternal::Stub> internal;
  std::unique_ptr<::grpc::RpcMcu::Stub> mcu;
  std::unique_ptr<::grpc::RpcSessions::Stub> sessions;
  // Generation of the credentials the channel was made with. connection() compares it with the
  // credentials' current one to notice changed TLS material.
  uint64_t generation = 0;
};

namespace {

// Runs before the connection is looked up, so a call refused on a closed client is counted too.
void Count(const char* method) { ClientCallsTotal().WithLabelValues(method)->Inc(); }

// The error of a failed call: the caller's context's own when it ended
// (which cancelled the call), else the peer's status.
Error CallFailed(const Context& ctx, const ::grpc::Status& status) {
  if (auto err = ctx.Err()) return *err;
  return ErrorFromStatus(status);
}

// Carries kErrCanceled so that callers treat a closed client like a cancelled call; the self check
// in clients.cpp stops retrying on that code.
const Error& ClosedError() {
  static const Error error("client is closed", kErrCanceled);
  return error;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::Create(const Context& ctx, std::string target,
                                               std::optional<asio::ip::address> ip,
                                               std::shared_ptr<ClientCredentials> credentials) {
  // With an address, newConnection builds the dial string from the port and ignores the result of
  // its own split, so a target without a port has to be refused here. Without an address the
  // target goes to gRPC unchanged.
  if (ip) {
    std::string host, port;
    if (!dns::SplitHostPort(target, host, port)) return Error("missing port in address " + target);
  }
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Client> client(new Client(ctx, std::move(target), ip, std::move(credentials)));
  auto connection = client->newConnection();
  if (!connection || !connection->channel) return Error("could not create a channel to " + client->target_);
  // Nobody else has the client yet; the lock is there because connection_ is declared as guarded
  // by mu_.
  MutexLock lock(client->mu_);
  client->connection_ = std::move(connection);
  return client;
}

Client::Client(const Context& ctx, std::string rawTarget, std::optional<asio::ip::address> ip,
               std::shared_ptr<ClientCredentials> credentials)
    : logger_(ctx.LoggerPtr()),
      closed_(ctx.WithCancel()),
      rawTarget_(std::move(rawTarget)),
      target_(ip ? rawTarget_ + " (" + ip->to_string() + ")" : rawTarget_),
      ip_(std::move(ip)),
      credentials_(std::move(credentials)),
      tasks_(async::TaskGroup::Create(logger_, "grpc client")) {
  // Version() dereferences the stored pointer without a null check, so it must point to a string
  // from the start.
  version_.store(std::make_shared<const std::string>());
}

// Repeats the first two steps of Close for a client that was dropped without it, so Cancel and
// Stop have to bear a second call. The connection goes with the members.
Client::~Client() {
  closed_.Cancel();
  tasks_->Stop();
}

// Builds a connection without touching connection_, so it needs no lock; Create and connection()
// decide whether to install it.
std::shared_ptr<Client::Connection> Client::newConnection() const {
  // Credentials and generation are taken in one call so that they belong together. With a
  // generation read separately, a change in between could mark a channel with old material as
  // current.
  auto [creds, generation] = credentials_->Current();
  ::grpc::ChannelArguments args;
  // Reconnect attempts start about 1 s apart and back off to about 8 s, so a peer that restarts is
  // found again soon.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 8000);
  // While a call is open, a connection silent for 30 s is pinged and given up when no answer comes
  // within 10 s, so a dead peer is noticed after about 40 s.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  // Each client has connections of its own: closing one never breaks
  // another's, and credentials never mix.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::string dial = rawTarget_;
  if (ip_) {
    // Connect to the resolved address, naming the configured host.
    std::string host, port;
    // The split cannot fail here: Create refused a target without a port when an address is given.
    dns::SplitHostPort(rawTarget_, host, port);
    dial = ip_->is_v6() ? "ipv6:[" + ip_->to_string() + "]:" + port : "ipv4:" + ip_->to_string() + ":" + port;
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, rawTarget_);
    // The certificate is then checked against the configured host instead of the dialled address.
    // The override is an SSL option, hence only for secure credentials.
    if (credentials_->Secure()) args.SetSslTargetNameOverride(host);
  }
  auto connection = std::make_shared<Connection>();
  connection->channel = ::grpc::CreateCustomChannel(dial, creds, args);
  connection->backend = ::grpc::RpcBackend::NewStub(connection->channel);
  connection->internal = ::grpc::RpcInternal::NewStub(connection->channel);
  connection->mcu = ::grpc::RpcMcu::NewStub(connection->channel);
  connection->sessions = ::grpc::RpcSessions::NewStub(connection->channel);
  connection->generation = generation;
  return connection;
}

// Renewal is lazy: it happens when a call asks for the connection, not when the credentials
// change. Example: a connection of generation 1 is kept while the credentials are at 1; once they
// are at 2, it is still kept as long as it is ready, and replaced by the first call that finds it
// not ready.
std::shared_ptr<Client::Connection> Client::connection() {
  std::shared_ptr<Connection> current;
  {
    MutexLock lock(mu_);
    current = connection_;
  }
  // A null connection means closed and is passed on, which the callers turn into ClosedError.
  if (!current || current->generation == credentials_->Generation()) return current;
  // A ready channel finished its handshake with the old material and keeps working, so replacing
  // it would gain nothing. The argument false asks for the state without starting a connection
  // attempt.
  if (current->channel->GetState(false) == GRPC_CHANNEL_READY) return current;
  // Made without holding mu_, so two calls may both get here; the check below lets only one of
  // them install its result.
  auto renewed = newConnection();
  std::shared_ptr<Connection> old;
  {
    MutexLock lock(mu_);
    if (connection_ != current) return connection_;  // closed, or renewed meanwhile
    // The old pointer is moved out so that it is released after the lock, not while mu_ is held.
    old = std::exchange(connection_, renewed);
  }
  // The old connection goes away here, on the calling loop (or with the
  // last call that still uses it).
  return renewed;
}

// The state is asked outside the lock on a copy of the pointer, which also keeps the channel alive
// if Close runs meanwhile.
bool Client::IsConnected() const {
  std::shared_ptr<Connection> current;
  {
    MutexLock lock(mu_);
    current = connection_;
  }
  return current && current->channel->GetState(false) == GRPC_CHANNEL_READY;
}

void Client::Close() {
  // Cancelling comes first so that running calls end; they hold their own reference to the
  // connection, and dropping connection_ alone would not stop them.
  closed_.Cancel();
  tasks_->Stop();
  std::shared_ptr<Connection> old;
  {
    MutexLock lock(mu_);
    // Leaves connection_ null, the mark of a closed client for connection() and IsConnected. The
    // channel itself is released when old goes out of scope, after the lock.
    old = std::move(connection_);
  }
}

// The pattern of the unary calls here: self keeps the client, and with it closed_, alive while the
// coroutine is suspended, and conn does so for the stub. The lambda passes pointers to request and
// reply, which live in the coroutine frame, so CallUnary must not return before gRPC is done with
// them.
asio::awaitable<Result<ServerIdReply>> Client::GetServerId(Context ctx) {
  Count("GetServerId");
  auto self = shared_from_this();
  auto conn = connection();
  if (!conn) co_return ClosedError();
  ::grpc::GetServerIdRequest request;
  ::grpc::GetServerIdReply reply;
  auto status = co_await CallUnary(ctx, closed_, reply, [&](auto* c, auto* resp, auto done) {
    conn->internal->async()->GetServerId(c, &request, resp, std::move(done));
  });
  if (!status.ok()) co_return CallFailed(ctx, status);
  co_return ServerIdReply{reply.serverid(), reply.version()};
}

asio::awaitable<Result<std::string>> Client::LookupResumeId(Context ctx, std::string resumeId) {
  Count("LookupResumeId");
  auto self = shared_from_this();
  // The resume id is a credential: only its fingerprint is logged.
  LOGF(*logger_, "Lookup resume id #%s on %s", session::Fingerprint(resumeId).c_str(), target_.c_str());
  auto conn = connection();
  if (!conn) co_return ClosedError();
  ::grpc::LookupResumeIdRequest request;
  request.set_resumeid(std::move(resumeId));
  ::grpc::LookupResumeIdReply reply;
  auto status = co_await CallUnary(ctx, closed_, reply, [&](auto* c, auto* resp, auto done) {
    conn->sessions->async()->LookupResumeId(c, &request, resp, std::move(done));
  });
  // Tested before the general failure, since NOT_FOUND is also a status that is not ok and
  // CallFailed would report it as a peer error. An empty session id in a successful reply means
  // the same.
  if (status.error_code() == ::grpc::StatusCode::NOT_FOUND) co_return Error("unknown resume id");
  if (!status.ok()) co_return CallFailed(ctx, status);
  if (reply.sessionid().empty()) co_return Error("unknown resume id");
  co_return std::move(*reply.mutable_sessionid());
}

asio::awaitable<Result<std::string>> Client::LookupSessionId(Context ctx, std::string roomSessionId,
                                                             std::string disconnectReason) {
  Count("LookupSessionId");
  auto self = shared_from_this();
  LOGF(*logger_, "Lookup room session %s on %s", roomSessionId.c_str(), target_.c_str());
  auto conn = connection();
  if (!conn) co_return ClosedError();
  ::grpc::LookupSessionIdRequest request;
  request.set_roomsessionid(std::move(roomSessionId));
  request.set_disconnectreason(std::move(disconnectReason));
  ::grpc::LookupSessionIdReply reply;
  auto status = co_await CallUnary(ctx, closed_, reply, [&](auto* c, auto* resp, auto done) {
    conn->sessions->async()->LookupSessionId(c, &request, resp, std::move(done));
  });
  // Not found and an empty id give the same error, so a caller has one case to handle for an
  // unknown room session.
  if (status.error_code() == ::grpc::StatusCode::NOT_FOUND) co_return UnknownRoomSessionIdError();
  if (!status.ok()) co_return CallFailed(ctx, status);
  if (reply.sessionid().empty()) co_return UnknownRoomSessionIdError();
  co_return std::move(*reply.mutable_sessionid());
}

asio::awaitable<Result<bool>> Client::IsSessionInCall(Context ctx, std::string sessionId, std::string roomId,
                                                      std::string backendUrl) {
  Count("IsSessionInCall");
  auto self = shared_from_this();
  LOGF(*logger_, "Check if session %s is in call %s on %s", sessionId.c_str(), roomId.c_str(), target_.c_str());
  auto conn = connection();
  if (!conn) co_return ClosedError();
  ::grpc::IsSessionInCallRequest request;
  request.set_sessionid(std::move(sessionId));
  request.set_roomid(std::move(roomId));
  request.set_backendurl(std::move(backendUrl));
  ::grpc::IsSessionInCallReply reply;
  auto status = co_await CallUnary(ctx, closed_, reply, [&](auto* c, auto* resp, auto done) {
    conn->sessions->async()->IsSessionInCall(c, &request, resp, std::move(done));
  });
  // A peer that does not know the session answers the question with no, not with an error.
  if (status.error_code() == ::grpc::StatusCode::NOT_FOUND) co_return false;
  if (!status.ok()) co_return CallFailed(ctx, status);
  co_return reply.incall();
}

asio::awaitable<Result<InternalSessionsReply>> Client::GetInternalSessions(Context ctx, std::string roomId,
                                                                           std::vector<std::string> backendUrls) {
  Count("GetInternalSessions");
  auto self = shared_from_this();
  LOGF(*logger_, "Get internal sessions for %s on %s", roomId.c_str(), target_.c_str());
  auto conn = connection();
  if (!conn) co_return ClosedError();
  ::grpc::GetInternalSessionsRequest request;
  request.set_roomid(std::move(roomId));
  // Older peers only read the single URL.
  if (!backendUrls.empty()) request.set_backendurl(backendUrls.front());
  // Moves the strings out, so the single URL has to be copied from the front before this loop. For
  // URLs a and b the request holds a as the single URL and both a and b in the list.
  for (auto& url : backendUrls) request.add_backendurls(std::move(url));
  ::grpc::GetInternalSessionsReply reply;
  auto status = co_await CallUnary(ctx, closed_, reply, [&](auto* c, auto* resp, auto done) {
    conn->sessions->async()->GetInternalSessions(c, &request, resp, std::move(done));
  });
  InternalSessionsReply out;
  // A peer without the room contributes two empty maps.
  if (status.error_code() == ::grpc::StatusCode::NOT_FOUND) co_return out;
  if (!status.ok()) co_return CallFailed(ctx, status);
  for (auto& s : *reply.mutable_internalsessions()) {
    std::string id = s.sessionid();
    // Should a session id occur twice in the reply, the later entry replaces the earlier one.
    out.internalSessions[std::move(id)] = std::move(s);
  }
  for (auto& s : *reply.mutable_virtualsessions()) {
    std::string id = s.sessionid();
    out.virtualSessions[std::move(id)] = std::move(s);
  }
  co_return out;
}

asio::awaitable<Result<PublisherIdReply>> Client::GetPublisherId(Context ctx, std::string sessionId,
                                                                 std::string streamType) {
  Count("GetPublisherId");
  auto self = shared_from_this();
  LOGF(*logger_, "Get %s publisher id %s on %s", streamType.c_str(), sessionId.c_str(), target_.c_str());
  auto conn = connection();
  if (!conn) co_return ClosedError();
  ::grpc::GetPublisherIdRequest request;
  request.set_sessionid(std::move(sessionId));
  request.set_streamtype(std::move(streamType));
  ::grpc::GetPublisherIdReply reply;
  auto status = co_await CallUnary(ctx, closed_, reply, [&](auto* c, auto* resp, auto done) {
    conn->mcu->async()->GetPublisherId(c, &request, resp, std::move(done));
  });
  PublisherIdReply out;
  // The caller recognises an unknown publisher by the empty publisherId, as the result itself is a
  // success.
  if (status.error_code() == ::grpc::StatusCode::NOT_FOUND) co_return out;
  if (!status.ok()) co_return CallFailed(ctx, status);
  out.publisherId = reply.publisherid();
  out.proxyUrl = reply.proxyurl();
  if (!reply.ip().empty()) {
    boost::system::error_code ec;
    // The overload with an error code does not throw. An address that does not parse leaves ip
    // unset, and the rest of the reply is still returned.
    auto ip = asio::ip::make_address(reply.ip(), ec);
    if (!ec) out.ip = ip;
  }
  out.connectToken = reply.connecttoken();
  out.publisherToken = reply.publishertoken();
  co_return out;
}

asio::awaitable<Result<uint32_t>> Client::GetSessionCount(Context ctx, std::string backendUrl) {
  Count("GetSessionCount");
  auto self = shared_from_this();
  LOGF(*logger_, "Get session count for %s on %s", backendUrl.c_str(), target_.c_str());
  auto conn = connection();
  if (!conn) co_return ClosedError();
  ::grpc::GetSessionCountRequest request;
  request.set_url(std::move(backendUrl));
  ::grpc::GetSessionCountReply reply;
  auto status = co_await CallUnary(ctx, closed_, reply, [&](auto* c, auto* resp, auto done) {
    conn->backend->async()->GetSessionCount(c, &request, resp, std::move(done));
  });
  // An unknown backend has no sessions on that peer, so the count is 0 rather than an error.
  if (status.error_code() == ::grpc::StatusCode::NOT_FOUND) co_return uint32_t{0};
  if (!status.ok()) co_return CallFailed(ctx, status);
  co_return reply.count();
}

asio::awaitable<Result<api::TransientDataEntries>> Client::GetTransientData(Context ctx, std::string roomId,
                                                                           backend::BackendPtr backend) {
  Count("GetTransientData");
  auto self = shared_from_this();
  // The backend may be null: the log then shows no URLs and the request carries none.
  std::string backendText = backend ? Join(backend->Urls(), ", ") : std::string();
  LOGF(*logger_, "Get transient data for %s@%s on %s", roomId.c_str(), backendText.c_str(), target_.c_str());
  auto conn = connection();
  if (!conn) co_return ClosedError();
  ::grpc::GetTransientDataRequest request;
  request.set_roomid(std::move(roomId));
  if (backend) {
    for (const auto& url : backend->Urls()) request.add_backendurls(url);
  }
  ::grpc::GetTransientDataReply reply;
  auto status = co_await CallUnary(ctx, closed_, reply, [&](auto* c, auto* resp, auto done) {
    conn->internal->async()->GetTransientData(c, &request, resp, std::move(done));
  });
  api::TransientDataEntries out;
  if (status.error_code() == ::grpc::StatusCode::NOT_FOUND) co_return out;
  if (!status.ok()) co_return CallFailed(ctx, status);
  for (const auto& [key, entry] : reply.entries()) {
    boost::system::error_code ec;
    auto value = boost::json::parse(entry.value(), ec);
    // One value that is not valid JSON fails the whole call; the entries decoded before it are
    // dropped with out.
    if (ec) co_return Error("could not decode transient data " + key + ": " + ec.message());
    api::TransientDataEntry decoded;
    decoded.value = std::move(value);
    // Microseconds since the epoch: 1500000 is 1.5 s after it. Zero or a negative number leaves
    // expires at its default. The cast is needed because the tick of system_clock differs between
    // platforms.
    if (entry.expires() > 0) {
      decoded.expires = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(entry.expires())));
    }
    out.emplace(key, std::move(decoded));
  }
  co_return out;
}

// Not a coroutine: it opens the stream and returns. The proxy gets the channel and not the
// Connection, so a later swap in connection() affects new calls while this stream stays on the
// channel it was opened with.
Result<std::shared_ptr<SessionProxy>> Client::ProxySession(const Context& ctx, std::string sessionId,
                                                           std::weak_ptr<ProxySessionReceiver> receiver,
                                                           asio::any_io_executor executor) {
  Count("ProxySession");
  auto conn = connection();
  if (!conn) return ClosedError();
  // The stream ends with the caller's context, and with this client (whose
  // group runs its receive task).
  return SessionProxy::Open(ctx, conn->channel, std::move(sessionId), std::move(receiver), std::move(executor),
                            tasks_);
}

}  // namespace signaling::grpc
