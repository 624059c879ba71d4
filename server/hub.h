#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include "api/signaling.h"
#include "async/events/events.h"
#include "async/throttle.h"
#include "backend/backend_client.h"
#include "client/client.h"
#include "config/config.h"
#include "container/ip_list.h"
#include "container/lru_cache.h"
#include "geoip/geoip.h"
#include "grpc/clients.h"
#include "grpc/server_hub.h"
#include "internal/closer.h"
#include "internal/context.h"
#include "internal/http/router.h"
#include "metrics/metrics.h"
#include "server/builtin_room_sessions.h"
#include "server/client_session.h"
#include "server/federation.h"
#include "server/hello_auth.h"
#include "server/hub_settings.h"
#include "server/media_router.h"
#include "server/message_router.h"
#include "server/room_registry.h"
#include "server/session_registry.h"
#include "server/room.h"
#include "server/room_ping.h"
#include "server/virtual_session.h"
#include "session/session_id.h"
#include "sfu/sfu.h"

namespace signaling::server {

class Hub;
class ProxiedClientLink;
class RemoteSession;

// ClientLink carries the messages of a client that is not a WebSocket
// connection of this server: the client of another server of the cluster
// whose session lives here (a proxied session).
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Send queues one message without waiting (any thread); false when it
  // could not be queued.
  virtual bool Send(client::OutgoingMessagePtr message) = 0;
  virtual bool IsConnected() const = 0;
  virtual void Close() = 0;
};

// HubClient joins one client to the hub: it hands received messages to
// the hub and holds the session the client belongs to. The client is a
// WebSocket connection of this server, or a ClientLink to a client of
// another server of the cluster.
class HubClient : public client::Handler,
                  public client::GeoIpHandler,
                  public client::InRoomHandler,
                  public client::SessionCloserHandler,
                  public client::UnsentMessagesHandler,
                  public std::enable_shared_from_this<HubClient> {
 public:
  // The hub is held weakly: a connection that reports after the hub has
  // gone finds nothing to report to.
  HubClient(std::weak_ptr<Hub> hub, std::shared_ptr<client::Client> conn, uint64_t id);
  HubClient(std::weak_ptr<Hub> hub, std::shared_ptr<ClientLink> link, uint64_t id, std::string remoteAddr,
            std::string country, std::string userAgent);

  uint64_t Id() const { return id_; }
  // The WebSocket connection; null for a linked client.
  const std::shared_ptr<client::Client>& Conn() const { return conn_; }
  bool IsLinked() const { return link_ != nullptr; }
  std::shared_ptr<ClientSession> GetSession() const { return session_.load(); }
  void SetSession(std::shared_ptr<ClientSession> session);
  bool IsAuthenticated() const { return GetSession() != nullptr; }
  bool IsConnected() const { return conn_ ? conn_->IsConnected() : link_->IsConnected(); }
  const std::string& RemoteAddr() const { return conn_ ? conn_->RemoteAddr() : remoteAddr_; }
  const std::string& UserAgent() const { return conn_ ? conn_->UserAgent() : userAgent_; }
  std::string Country() const { return conn_ ? conn_->Country() : country_; }

  bool SendMessage(const api::ServerMessage& message);
  bool SendMessage(client::OutgoingMessagePtr message) {
    return conn_ ? conn_->SendMessage(std::move(message)) : link_->Send(std::move(message));
  }
  bool SendError(const api::Error& error);
  bool SendByeResponseWithReason(const api::ClientMessage* request, std::string_view reason);
  void Close() { conn_ ? conn_->Close() : link_->Close(); }

  // A connection whose session lives on another server of the cluster:
  // its messages go to that server (null: they go to the hub).
  void SetRemote(std::shared_ptr<RemoteSession> remote) { remote_.store(std::move(remote)); }
  std::shared_ptr<RemoteSession> Remote() const { return remote_.load(); }
  // Shows the connection as belonging to a session (in its log lines).
  void SetConnSessionId(const std::string& id) {
    if (conn_) conn_->SetSessionId(id);
  }

  // client::Handler and friends.
  api::PublicSessionId GetSessionId() const override;
  void OnClosed() override;
  boost::asio::awaitable<void> OnMessageReceived(pool::Buffer& message) override;
  void OnRTTReceived(std::chrono::nanoseconds) override {}
  std::string OnLookupCountry(std::string_view address) override;
  bool IsInRoom(std::string_view roomId) override;
  void CloseSession() override;
  void OnUnsentMessages(std::vector<client::OutgoingMessagePtr> messages) override;

 private:
  const std::weak_ptr<Hub> hub_;
  std::shared_ptr<client::Client> conn_;
  const std::shared_ptr<ClientLink> link_;
  uint64_t id_;
  const std::string remoteAddr_;
  const std::string country_;
  const std::string userAgent_;
  std::atomic<std::shared_ptr<ClientSession>> session_;
  std::atomic<std::shared_ptr<RemoteSession>> remote_;
};

// Hub owns the connections, sessions and rooms of the signaling server. It
// joins the parts that do the work: hello authentication
// (HelloAuthenticator), the session table with its deadlines
// (SessionRegistry), the room table (RoomRegistry) and the routing of
// client messages (MessageRouter), with settings read once into HubSettings.
//
// In a cluster the hub answers the other servers (grpc::ServerHub, called
// on the hub's loop; what belongs to a session or a room is read from its
// published snapshots or awaited on its owner) and asks them through the
// gRPC clients installed with SetCluster.
class Hub : public RoomHub, public grpc::ServerHub, public std::enable_shared_from_this<Hub> {
 public:
  static constexpr std::chrono::seconds kHelloTimeout{2};
  static constexpr std::chrono::seconds kAnonymousJoinTimeout{10};
  static constexpr std::chrono::seconds kSessionExpireDuration{30};
  static constexpr std::chrono::seconds kHousekeepingInterval{1};
  static constexpr std::chrono::seconds kFederatedPingInterval{10};
  static constexpr size_t kDecodeCaches = 32;
  static constexpr int kDecodeCacheSize = 8192;

  struct Timeouts {
    std::chrono::steady_clock::duration hello = kHelloTimeout;
    std::chrono::steady_clock::duration anonymousJoin = kAnonymousJoinTimeout;
    std::chrono::steady_clock::duration sessionExpire = kSessionExpireDuration;
    std::chrono::steady_clock::duration housekeeping = kHousekeepingInterval;
    std::chrono::steady_clock::duration federatedPings = kFederatedPingInterval;
  };

  static Result<std::shared_ptr<Hub>> Create(boost::asio::io_context& io, Context ctx, const config::Config& config,
                                             std::shared_ptr<events::AsyncEvents> events,
                                             std::shared_ptr<etcd::Client> etcdClient,
                                             std::shared_ptr<http::Router> router, std::string version,
                                             Timeouts timeouts);
  static Result<std::shared_ptr<Hub>> Create(boost::asio::io_context& io, Context ctx, const config::Config& config,
                                             std::shared_ptr<events::AsyncEvents> events,
                                             std::shared_ptr<etcd::Client> etcdClient,
                                             std::shared_ptr<http::Router> router, std::string version) {
    return Create(io, std::move(ctx), config, std::move(events), std::move(etcdClient), std::move(router),
                  std::move(version), Timeouts());
  }
  ~Hub() override;

  // RoomLoop picks the loop that owns a room by its key; without one every
  // room runs on the hub's io_context. Set before Run.
  using RoomLoop = std::function<boost::asio::any_io_executor(std::string_view key)>;
  void SetRoomLoop(RoomLoop roomLoop) { roomLoop_ = std::move(roomLoop); }
  // SetCluster installs the clients of the other servers (none: a server
  // on its own). Set before Run.
  void SetCluster(std::shared_ptr<grpc::Clients> clients) { cluster_.store(std::move(clients)); }
  // The other servers of the cluster, as they are now.
  std::vector<std::shared_ptr<grpc::Client>> ClusterClients() const;
  std::vector<grpc::BackendServerInfoGrpc> GetServerInfoGrpc() const;
  // The etcd client given at creation (may be null or not configured).
  const std::shared_ptr<etcd::Client>& EtcdClient() const { return etcd_; }

  boost::asio::awaitable<void> Run();
  void Stop();
  // Release forgets every connection, session and room once the loops have
  // stopped, so that nothing is left holding itself alive at exit.
  void Release();
  void Reload(const config::Config& config);

  // SetMcu hands the hub the media layer (or none); the welcome and hello
  // features then say that media goes through the server. Called before
  // the listeners open.
  void SetMcu(std::shared_ptr<sfu::Sfu> mcu);
  std::shared_ptr<sfu::Sfu> Mcu() const { return mcu_.load(); }
  // The features the server announces to clients.
  std::vector<std::string> Features() const { return info_.load()->features; }
  // An offer pushed to a session of this server from another server's.
  void ProcessRemoteSendOffer(std::shared_ptr<ClientSession> recipient, const std::string& requestId,
                              const std::string& senderId, api::MessageClientMessageData data);

  void ScheduleShutdown();
  bool IsShutdownScheduled() const { return shutdownScheduled_.load(); }
  OneShotEvent& ShutdownEvent() { return *shutdown_; }

  std::string LookupCountry(std::string_view address) const;
  // The proxies whose forwarding headers are believed (replaced on reload).
  std::shared_ptr<const container::IPList> TrustedProxies() const { return settings_.load()->trustedProxies; }
  std::map<std::string, int64_t> GetStats() const;
  const std::shared_ptr<backend::BackendClient>& BackendClient() const { return backend_; }
  std::shared_ptr<ClientSession> GetClientSessionByPublicId(const api::PublicSessionId& id);
  backend::BackendPtr GetBackend(std::string_view url);
  using grpc::ServerHub::GetBackend;
  std::shared_ptr<Room> GetRoomForBackend(const std::string& roomId, const backend::BackendPtr& backend);
  std::vector<std::shared_ptr<Room>> Rooms() const;
  const std::string& Version() const { return version_; }
  std::shared_ptr<log::Logger> Logger() const { return ctx_.LoggerPtr(); }
  boost::asio::io_context& Io() { return io_; }
  const std::shared_ptr<events::AsyncEvents>& Events() const { return events_; }
  BuiltinRoomSessions& RoomSessions() { return *roomSessions_; }

  // Internal clients that offer dial-out ("start-dialout"): those of the
  // backend that still have a connection and are in no room.
  std::vector<std::shared_ptr<ClientSession>> GetDialoutSessions(const std::string& roomId,
                                                                 const backend::BackendPtr& backend);
  // One entry of the "dialout" list of the server information.
  struct DialoutSessionInfo {
    api::PublicSessionId sessionId;
    bool connected = false;
    std::string address;
    std::string userAgent;
    std::string version;
    std::vector<std::string> features;
  };
  // GetServerInfoDialout describes every internal client that offers
  // dial-out, by session id.
  std::vector<DialoutSessionInfo> GetServerInfoDialout();
  // The virtual session an internal session added under its own id for
  // the participant (none when there is no such session).
  std::shared_ptr<VirtualSession> GetVirtualSession(const api::PublicSessionId& ownerId, const std::string& sessionId);
  // removeVirtualSession forgets a closing virtual session; true when it
  // was registered.
  bool removeVirtualSession(VirtualSession& session);

  // RoomHub.
  void RemoveRoom(Room& room) override;
  SessionPtr GetSessionByPublicId(const api::PublicSessionId& id) override;
  std::chrono::steady_clock::duration BackendTimeout() const override { return settings_.load()->backendTimeout; }
  // BackendContext bounds one backend request by the backend timeout; it
  // ends with the hub, not with any session.
  Context BackendContext() const;
  std::shared_ptr<RoomPing> GetRoomPing() override { return roomPing_; }
  async::TaskGroup& Tasks() override { return *tasks_; }
  // WaitStopped waits (from a thread that runs none of the hub's loops)
  // until every task of the hub, its sessions and rooms has ended.
  bool WaitStopped(std::chrono::milliseconds timeout) { return tasks_->WaitBlocking(timeout); }
  boost::asio::awaitable<Status> QueueBackendRoomRequest(std::shared_ptr<Room> room,
                                                         std::shared_ptr<BackendServerRoomRequest> request) override;
  bool HasClusterPeers() const override;
  boost::asio::awaitable<std::vector<ClusterInternalSessions>> GetClusterInternalSessions(
      Context ctx, std::string roomId, std::vector<std::string> backendUrls) override;
  boost::asio::awaitable<std::vector<ClusterTransientData>> GetClusterTransientData(
      Context ctx, std::string roomId, backend::BackendPtr backend) override;

  // grpc::ServerHub: what the other servers ask.
  std::string GetSessionIdByResumeId(const std::string& resumeId) override;
  Result<std::string> GetSessionIdByRoomSessionId(const std::string& roomSessionId) override;
  void DisconnectSessionByRoomSessionId(const std::string& sessionId, const std::string& roomSessionId,
                                        const std::string& reason) override;
  InCall IsSessionIdInCall(const std::string& sessionId, const std::string& roomId,
                           const std::string& backendUrl) override;
  backend::BackendPtr GetBackend(const std::optional<boost::urls::url>& url) override;
  std::optional<grpc::InternalSessions> GetInternalSessions(const std::string& roomId,
                                                            const backend::BackendPtr& backend) override;
  std::optional<api::TransientDataEntries> GetTransientEntries(const std::string& roomId,
                                                               const backend::BackendPtr& backend) override;
  boost::asio::awaitable<Result<::grpc::GetPublisherIdReply>> GetPublisherIdForSessionId(
      Context ctx, std::string sessionId, std::string streamType) override;
  boost::asio::awaitable<Status> ProxySession(std::shared_ptr<grpc::ProxySessionStream> stream) override;

  // IsSessionInCallElsewhere asks the other servers whether a session they
  // hold is in the call of a room; the first that says so wins.
  boost::asio::awaitable<bool> IsSessionInCallElsewhere(Context ctx, std::string sessionId, std::string roomId,
                                                        std::string backendUrl);

  // Called by connections and sessions.
  boost::asio::awaitable<void> processMessage(std::shared_ptr<HubClient> client, pool::Buffer& data);
  void processUnregister(const std::shared_ptr<HubClient>& client);
  // processClosed is the end of a connection (after its last message).
  void processClosed(const std::shared_ptr<HubClient>& client);
  // removeSession forgets a closing session; true when it was registered.
  bool removeSession(ClientSession& session);
  // removeFederationClient forgets a closing federation client.
  void removeFederationClient(const FederationClient* client);
  // The settings federation clients are made with.
  FederationClient::Options FederationOptions() const;
  void disconnectSessionByRoomSessionId(const std::shared_ptr<ClientSession>& session, const std::string& reason);

 private:
  struct DecodedId;
  Hub(boost::asio::io_context& io, Context ctx, std::string version, Timeouts timeouts);

  boost::asio::awaitable<void> serveWebSocket(http::Exchange& exchange);
  void startExpectHello(const std::shared_ptr<HubClient>& client);
  void housekeeping();

  // processSessionMessage handles a message of a connection with a session,
  // on the session's loop.
  boost::asio::awaitable<void> processSessionMessage(std::shared_ptr<HubClient> client,
                                                     std::shared_ptr<ClientSession> session,
                                                     api::ClientMessage& message);
  boost::asio::awaitable<void> processSessionMessageCopy(std::shared_ptr<HubClient> client,
                                                         std::shared_ptr<ClientSession> session,
                                                         api::ClientMessage message);
  boost::asio::awaitable<void> processHello(std::shared_ptr<HubClient> client, api::ClientMessage& message);
  boost::asio::awaitable<void> processHelloResume(std::shared_ptr<HubClient> client, api::ClientMessage& message);
  // resumeRemote looks for the session on the other servers of the cluster
  // and, when one holds it, proxies the connection there; false when none
  // does.
  boost::asio::awaitable<bool> resumeRemote(std::shared_ptr<HubClient> client, const api::ClientMessage& message);
  // readProxied hands the messages of a proxied client to the hub until
  // its stream ends.
  boost::asio::awaitable<void> readProxied(std::shared_ptr<HubClient> client, std::shared_ptr<ProxiedClientLink> link,
                                           std::shared_ptr<grpc::ProxySessionStream> stream);
  // clusterSessionLimitExceeded counts the sessions of a limited backend on
  // every server of the cluster.
  boost::asio::awaitable<bool> clusterSessionLimitExceeded(backend::BackendPtr backend, std::string backendUrl);
  boost::asio::awaitable<void> processRegister(std::shared_ptr<HubClient> client, api::ClientMessage& message,
                                               backend::BackendPtr backend,
                                               backend::BackendClientResponse response);
  void sendHelloResponse(const std::shared_ptr<HubClient>& client, const api::ClientMessage& message,
                         const ClientSession& session);
  void processByeMsg(const std::shared_ptr<HubClient>& client, const api::ClientMessage& message);

  // Internal clients (hub_internal.cpp).
  boost::asio::awaitable<void> processHelloInternal(std::shared_ptr<HubClient> client, api::ClientMessage& message);
  boost::asio::awaitable<void> processInternalMsg(std::shared_ptr<ClientSession> session, api::ClientMessage& message);
  boost::asio::awaitable<void> processAddSession(std::shared_ptr<ClientSession> session,
                                                 const api::ClientMessage& message);
  void processUpdateSession(const std::shared_ptr<ClientSession>& session, const api::ClientMessage& message);
  void processRemoveSession(const std::shared_ptr<ClientSession>& session, const api::ClientMessage& message);
  void processDialoutMsg(const std::shared_ptr<ClientSession>& session, const api::ClientMessage& message);
  static std::string virtualSessionKey(const api::PublicSessionId& ownerId, const std::string& sessionId);
  // countSession moves the session gauges of a backend and client type.
  static void countSession(const backend::BackendPtr& backend, std::string_view clientType, bool added);

  boost::asio::awaitable<void> processRoom(std::shared_ptr<ClientSession> session, api::ClientMessage& message);
  boost::asio::awaitable<void> processJoinRoom(std::shared_ptr<ClientSession> session, api::ClientMessage& message,
                                               backend::BackendClientResponse response, int64_t joinTime);
  void sendRoom(const std::shared_ptr<ClientSession>& session, const api::ClientMessage* message,
                const std::shared_ptr<Room>& room);
  // getOrCreateRoom creates a missing room on the loop that owns it.
  boost::asio::awaitable<Result<std::shared_ptr<Room>>> getOrCreateRoom(std::string roomId, api::RawJson properties,
                                                                        backend::BackendPtr backend);
  // Federation (hub_federation.cpp).
  boost::asio::awaitable<void> processFederatedRoom(std::shared_ptr<ClientSession> session,
                                                    api::ClientMessage& message);
  // processFederatedLeave: a session in a federated room leaves it; false
  // when the session is in none.
  bool processFederatedLeave(const std::shared_ptr<ClientSession>& session, const api::ClientMessage& message);
  void forgetFederatedSession(const ClientSession& session);
  boost::asio::awaitable<void> publishFederatedSessions();
  // disconnectByRoomSessionId ends the session that holds the room session
  // id, unless that is the requester itself (joining another room with it).
  boost::asio::awaitable<void> disconnectByRoomSessionId(Context ctx, std::string roomSessionId,
                                                         backend::BackendPtr backend,
                                                         api::PublicSessionId requester = {});
  void processTransientMsg(const std::shared_ptr<ClientSession>& session, api::ClientMessage& message);

  std::shared_ptr<session::SessionIdData> decodePrivate(std::string_view id);
  std::shared_ptr<session::SessionIdData> decodePublic(std::string_view id);
  std::shared_ptr<session::SessionIdData> decodeCached(std::string_view id, bool isPublic);
  void forgetDecoded(const std::string& id);
  uint64_t nextSid();
  void sendWelcome(const std::shared_ptr<HubClient>& client);
  static std::shared_ptr<const MediaRouter::Settings> mediaSettingsFrom(const HubSettings& settings);

  boost::asio::io_context& io_;
  RoomLoop roomLoop_;
  // Where rooms are created without a room loop.
  boost::asio::any_io_executor roomCreation_;
  Context ctx_;
  std::string version_;
  Timeouts timeouts_;
  std::shared_ptr<http::Router> router_;
  std::shared_ptr<events::AsyncEvents> events_;
  std::unique_ptr<session::SessionIdCodec> codec_;
  std::shared_ptr<backend::BackendClient> backend_;
  std::shared_ptr<async::MemoryThrottler> throttler_;
  std::shared_ptr<BuiltinRoomSessions> roomSessions_;
  std::shared_ptr<RoomPing> roomPing_;
  std::shared_ptr<geoip::Lookup> geoip_;
  std::shared_ptr<geoip::AtomicOverrides> geoipOverrides_;
  std::atomic<std::shared_ptr<const HubSettings>> settings_;
  std::unique_ptr<HelloAuthenticator> hello_;
  std::unique_ptr<MessageRouter> messages_;

  std::atomic<std::shared_ptr<const api::WelcomeServerMessage>> info_;
  std::atomic<std::shared_ptr<const api::WelcomeServerMessage>> infoInternal_;
  std::atomic<std::shared_ptr<sfu::Sfu>> mcu_;
  std::atomic<std::shared_ptr<grpc::Clients>> cluster_;
  std::shared_ptr<etcd::Client> etcd_;
  std::shared_ptr<MediaRouter> media_;
  std::atomic<std::shared_ptr<const MediaRouter::Settings>> mediaSettings_;
  std::atomic<std::shared_ptr<const client::OutgoingMessage>> welcome_;

  Closer closer_;
  std::shared_ptr<async::TaskGroup> tasks_;
  std::shared_ptr<OneShotEvent> shutdown_ = std::make_shared<OneShotEvent>();
  std::atomic<bool> shutdownScheduled_{false};
  std::atomic<uint64_t> sid_{0};

  SessionRegistry sessions_;
  RoomRegistry rooms_;

  // Virtual sessions by their number and by the key of their owner's
  // public id and the owner's id for the participant; internal sessions
  // that offer dial-out by their number. Shared by the loops.
  mutable Mutex internalMu_;
  std::map<uint64_t, std::shared_ptr<VirtualSession>> virtualBySid_ GUARDED_BY(internalMu_);
  std::map<std::string, uint64_t> virtualSessions_ GUARDED_BY(internalMu_);
  std::map<uint64_t, std::shared_ptr<ClientSession>> dialoutSessions_ GUARDED_BY(internalMu_);

  // Sessions in federated rooms by their number, and the open federation
  // clients. Shared by the loops.
  mutable Mutex federationMu_;
  std::map<uint64_t, std::weak_ptr<ClientSession>> federatedSessions_ GUARDED_BY(federationMu_);
  std::map<const FederationClient*, std::shared_ptr<FederationClient>> federationClients_ GUARDED_BY(federationMu_);

  std::vector<std::unique_ptr<container::LruCache<std::shared_ptr<session::SessionIdData>>>> decodeCaches_;

  using RoomRequest = std::pair<std::shared_ptr<Room>, std::shared_ptr<BackendServerRoomRequest>>;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, RoomRequest)> roomRequests_;
};

// ValidInternalToken checks the token of an internal client's hello: the
// lower-case hex HMAC-SHA256 of the random text (at least 32 characters),
// keyed with the shared secret, compared in constant time.
bool ValidInternalToken(std::string_view random, std::string_view token, std::string_view secret);

// Hub metric families, registered by the program.
std::vector<std::shared_ptr<metrics::Collector>> HubCollectors();
// "signaling_server_messages_total".
metrics::CounterVec& ServerMessagesTotal();
// Counts a detached session ended because its pending queue overflowed.
void CountPendingOverflow();
std::shared_ptr<metrics::Collector> ServerMessagesCollector();

}  // namespace signaling::server
