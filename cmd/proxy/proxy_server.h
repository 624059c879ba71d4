#pragma once

// The proxy program's server: it stands in front of one Janus server and
// serves publishers and subscribers on it to signaling servers over the
// proxy protocol (proxy/messages.h) on the WebSocket endpoint "/proxy".
//
// Ownership: a connection (ProxyClient) belongs to the loop that accepted
// it; a session (ProxySession) to the loop of the connection that said
// hello for it, which is also the executor of its publishers and
// subscribers (the session is their sfu::Listener). The messages of a
// connection whose session lives on another loop (after a resume) are
// handled on the session's loop, one at a time. The tables of sessions and
// of media clients are shared by the loops and sit behind small locks;
// nothing is called while one is held. Numbers read by every loop (load,
// bandwidth, flags) are atomics; lists replaced on reload are swapped whole.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/bandwidth.h"
#include "async/task_group.h"
#include "client/client.h"
#include "cmd/proxy/metrics.h"
#include "cmd/proxy/remote_connection.h"
#include "cmd/proxy/tokens.h"
#include "config/config.h"
#include "container/ip_list.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/event.h"
#include "internal/http/router.h"
#include "internal/mutex.h"
#include "proxy/messages.h"
#include "session/session_id.h"
#include "sfu/sfu.h"

namespace signaling::proxy {

class ProxyServer;
class ProxySession;

// NewUuid returns a random UUID (version 4) in its 36-character text form.
std::string NewUuid();

// ProxyClient is one connection on "/proxy".
class ProxyClient final : public client::Handler,
                          public client::UnsentMessagesHandler,
                          public std::enable_shared_from_this<ProxyClient> {
 public:
  ProxyClient(std::weak_ptr<ProxyServer> server, std::shared_ptr<client::Client> conn)
      : server_(std::move(server)), conn_(std::move(conn)) {}

  const std::shared_ptr<client::Client>& Conn() const { return conn_; }
  std::shared_ptr<ProxySession> GetSession() const { return session_.load(); }
  void SetSession(std::shared_ptr<ProxySession> session) { session_.store(std::move(session)); }
  // Clears the session reference if it still is session.
  void ClearSession(const ProxySession* session);

  bool SendMessage(const ServerMessage& message);

  // client::Handler.
  PublicSessionId GetSessionId() const override;
  void OnClosed() override;
  boost::asio::awaitable<void> OnMessageReceived(std::string& message) override;
  void OnRTTReceived(std::chrono::nanoseconds rtt) override;
  // What the connection accepted but could not write goes back to the
  // session, for the next connection that resumes it.
  void OnUnsentMessages(std::vector<client::OutgoingMessagePtr> messages) override;

 private:
  const std::weak_ptr<ProxyServer> server_;
  const std::shared_ptr<client::Client> conn_;
  std::atomic<std::shared_ptr<ProxySession>> session_;
};

// ProxySession is what a hello creates: it outlives its connection until
// it expires, is closed by "bye" or is resumed from another connection.
class ProxySession final : public sfu::Listener, public std::enable_shared_from_this<ProxySession> {
 public:
  // A session is expired once it was not used for this long.
  static constexpr std::chrono::seconds kExpiry{60};
  // Messages kept for a session without connection; past this the session
  // ends as if it had expired.
  static constexpr size_t kMaxPendingMessages = 1024;

  ProxySession(std::weak_ptr<ProxyServer> server, const Context& parent, boost::asio::any_io_executor executor,
               PublicSessionId id, uint64_t sid);

  const PublicSessionId& PublicIdRef() const { return id_; }
  uint64_t Sid() const { return sid_; }
  const Context& GetContext() const { return ctx_; }
  const boost::asio::any_io_executor& Executor() const { return executor_; }
  bool IsExpired(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  void MarkUsed();

  // Close detaches the connection (telling it "bye"), cancels what the
  // session runs and closes its publishers and subscribers.
  void Close();
  // SetClient attaches a connection (or detaches with nullptr) and returns
  // the previous one. An attached connection gets the queued messages.
  std::shared_ptr<ProxyClient> SetClient(std::shared_ptr<ProxyClient> client);
  // DetachClient detaches client if it is the attached connection.
  void DetachClient(const ProxyClient* client);
  // SendMessage writes to the connection, or queues while there is none.
  void SendMessage(const ServerMessage& message);
  void SendEncoded(client::OutgoingMessagePtr message);
  // Requeue detaches client if it is the attached connection and puts its
  // unwritten messages in front of the queue.
  void Requeue(const ProxyClient* client, std::vector<client::OutgoingMessagePtr> messages);
  // ReleaseAtExit cuts the link to the connection without telling it
  // anything (the loops have stopped) and returns it.
  std::shared_ptr<ProxyClient> ReleaseAtExit();

  void StorePublisher(const std::string& clientId, std::shared_ptr<sfu::Publisher> publisher);
  // DeletePublisher removes this session's publisher of the client id.
  std::shared_ptr<sfu::Publisher> DeletePublisher(const std::string& clientId);
  void StoreSubscriber(const std::string& clientId, std::shared_ptr<sfu::Subscriber> subscriber);
  std::shared_ptr<sfu::Subscriber> DeleteSubscriber(const std::string& clientId);
  // NotifyDisconnected drops every publisher and subscriber (the media
  // server connection is gone).
  void NotifyDisconnected();

  // Remote publications of this session: AddRemotePublisher is true when
  // the target is new for the publisher.
  bool AddRemotePublisher(const std::shared_ptr<sfu::RemoteAwarePublisher>& publisher, const std::string& clientId,
                          const std::string& hostname, int port, int rtcpPort);
  void RemoveRemotePublisher(const std::shared_ptr<sfu::RemoteAwarePublisher>& publisher,
                             const std::string& hostname, int port, int rtcpPort);
  // The publisher is gone: forget its remote publications here and tell
  // the other proxy ("publisher-closed" with its client id).
  void OnRemoteAwarePublisherDeleted(const std::shared_ptr<sfu::RemoteAwarePublisher>& publisher);
  // A publisher we receive from another proxy is gone there: close this
  // session's subscribers of it.
  void OnRemotePublisherDeleted(const std::string& publisherId);

  // sfu::Listener, called on Executor().
  boost::asio::any_io_executor ListenerExecutor() const override { return executor_; }
  void OnIceCandidate(const std::shared_ptr<sfu::Client>& client, const api::RawJson& candidate) override;
  void OnIceCompleted(const std::shared_ptr<sfu::Client>& client) override;
  void OnUpdateOffer(const std::shared_ptr<sfu::Client>& client, const api::StringMap& offer) override;
  std::string PublicId() const override { return id_; }
  void PublisherClosed(const std::shared_ptr<sfu::Publisher>& publisher) override;
  void SubscriberClosed(const std::shared_ptr<sfu::Subscriber>& subscriber) override;
  void SubscriberSidUpdated(const std::shared_ptr<sfu::Subscriber>& subscriber) override;

 private:
  void dropPublishers();
  void dropSubscribers();
  void dropRemotePublishers();
  void sendPayload(const std::shared_ptr<sfu::Client>& client, std::string type, api::StringMap payload,
                   const char* unknownFormat);
  void sendEvent(const std::shared_ptr<sfu::Client>& client, std::string type, const char* unknownFormat);

  const std::weak_ptr<ProxyServer> server_;
  const Context ctx_;
  const boost::asio::any_io_executor executor_;
  const PublicSessionId id_;
  const uint64_t sid_;
  std::atomic<int64_t> lastUsed_;  // steady clock, nanoseconds

  Mutex clientMu_;
  std::shared_ptr<ProxyClient> client_ GUARDED_BY(clientMu_);
  std::vector<client::OutgoingMessagePtr> pending_ GUARDED_BY(clientMu_);
  bool overflowed_ GUARDED_BY(clientMu_) = false;

  Mutex mediaMu_;
  std::map<std::string, std::shared_ptr<sfu::Publisher>> publishers_ GUARDED_BY(mediaMu_);
  std::map<std::string, std::shared_ptr<sfu::Subscriber>> subscribers_ GUARDED_BY(mediaMu_);
  // Remote publications: the publishers that this session (another proxy)
  // made forward their media to it, by publisher and by target.
  struct RemotePublication {
    std::string clientId;  // the publisher's client id
    std::string hostname;
    int port = 0;
    int rtcpPort = 0;
  };
  using RemoteTarget = std::tuple<std::string, int, int>;  // (hostname, port, RTCP port)
  Mutex remoteMu_;
  std::map<std::shared_ptr<sfu::RemoteAwarePublisher>, std::map<RemoteTarget, RemotePublication>> remotePublishers_
      GUARDED_BY(remoteMu_);
};

// ProxyRemotePublisher stands, for the media layer, for a publisher on
// another proxy: it asks that proxy (over the shared link to its URL) for
// the publisher's streams and to start and stop forwarding them here.
class ProxyRemotePublisher final : public sfu::RemotePublisherController,
                                   public std::enable_shared_from_this<ProxyRemotePublisher> {
 public:
  ProxyRemotePublisher(std::weak_ptr<ProxyServer> server, std::string remoteUrl, std::string publisherId)
      : server_(std::move(server)), remoteUrl_(std::move(remoteUrl)), publisherId_(std::move(publisherId)) {}

  const std::string& RemoteUrl() const { return remoteUrl_; }
  // Whether the media layer made it start publishing.
  bool Started() const { return started_.load(); }
  std::string PublisherId() const override { return publisherId_; }
  boost::asio::awaitable<Result<std::vector<sfu::PublisherStream>>> GetStreams(Context ctx) override;
  boost::asio::awaitable<Status> StartPublishing(Context ctx,
                                                 std::shared_ptr<sfu::RemotePublisherProperties> publisher) override;
  boost::asio::awaitable<Status> StopPublishing(Context ctx,
                                                std::shared_ptr<sfu::RemotePublisherProperties> publisher) override;

 private:
  boost::asio::awaitable<Result<ServerMessage>> request(Context ctx, CommandClientMessage command);

  const std::weak_ptr<ProxyServer> server_;
  const std::string remoteUrl_;
  const std::string publisherId_;
  std::atomic<bool> started_{false};
};

class ProxyServer final : public std::enable_shared_from_this<ProxyServer> {
 public:
  static constexpr std::string_view kProgramName = "quillbank-parlix-signaling-proxy";

  // Create reads the configuration (strict: a bad list or key fails) and
  // installs the HTTP routes. The server's own tasks run on executor.
  static Result<std::shared_ptr<ProxyServer>> Create(Context ctx, boost::asio::any_io_executor executor,
                                                     std::shared_ptr<http::Router> router, std::string version,
                                                     const config::Config& config);
  ~ProxyServer();

  // SetMcuExecutor names the loop of the media layer's own work (default:
  // the server's executor). Call before Start.
  void SetMcuExecutor(boost::asio::any_io_executor executor) { mcuExecutor_ = std::move(executor); }
  // Start connects the media layer, retrying with a growing delay until it
  // works or the context ends ("cancelled"), and starts the background loop.
  boost::asio::awaitable<Status> Start(const config::Config& config);
  // Stop ends the background loop, the media layer and the token store.
  boost::asio::awaitable<void> Stop();
  // Reload applies the reloadable settings; a bad value is logged and the
  // old one kept. Reads files: the caller runs it off the loops
  // (ReloadTokens) and then calls Reload on the program's loop.
  void ReloadTokens(const config::Config& config);
  void Reload(const config::Config& config);
  // ScheduleShutdown refuses new publishers and fires ShutdownEvent once no
  // publisher or subscriber is left.
  void ScheduleShutdown();
  const std::shared_ptr<OneShotEvent>& ShutdownEvent() const { return shutdown_; }
  async::TaskGroup& Tasks() { return *tasks_; }
  // Release cuts the links between sessions and connections that only the
  // end of a connection would cut; call after the loops have stopped.
  void Release();

  // Connections and messages.
  void ConnectionClosed(const ProxyClient* client);
  boost::asio::awaitable<void> ProcessMessage(std::shared_ptr<ProxyClient> client, std::string& data);

  // Sessions.
  std::shared_ptr<ProxySession> GetSession(uint64_t sid) const;
  size_t GetSessionsCount() const;
  void DeleteSession(uint64_t sid);
  std::vector<std::shared_ptr<ProxySession>> Sessions() const;

  // Media clients of every session.
  struct ClientEntry {
    std::shared_ptr<sfu::Client> client;
    boost::asio::any_io_executor executor;  // its owner (the session's loop)
    bool publisher = false;
    api::Bandwidth maxBitrate;  // read once on the owner
  };
  void StoreClient(const std::string& clientId, ClientEntry entry);
  // DeleteClient removes the entry if it is client; true when it was there.
  bool DeleteClient(const std::string& clientId, const sfu::Client* client);
  std::optional<ClientEntry> GetClient(const std::string& clientId) const;
  std::string GetClientId(const sfu::Client& client) const;
  bool HasClients() const;

  // (load, incoming, outgoing) of the media clients.
  struct Load {
    uint64_t load = 0;
    api::Bandwidth incoming;
    api::Bandwidth outgoing;
  };
  Load GetClientsLoad() const;
  bool ShutdownScheduled() const { return shutdownScheduled_.load(); }
  const Context& RootContext() const { return ctx_; }

  // For tests and the statistics.
  std::shared_ptr<sfu::Sfu> Mcu() const { return mcu_.load(); }
  void SetMcuForTest(std::shared_ptr<sfu::Sfu> mcu) { mcu_.store(std::move(mcu)); }

  // Remote streams. Enabled with a token id, its key and a hostname.
  bool RemoteStreamsEnabled() const { return remoteTokenKey_.has_value() && !remoteHostname_.empty(); }
  const std::string& RemoteHostname() const { return remoteHostname_; }
  // SetRemoteExecutors names the loop that owns the link to a remote URL
  // (default: the server's executor). Call before Start.
  void SetRemoteExecutors(std::function<boost::asio::any_io_executor(std::string_view url)> f) {
    remoteExecutorFor_ = std::move(f);
  }
  // GetRemoteConnection returns the link to the proxy at url, creating it
  // on first use.
  Result<std::shared_ptr<RemoteConnection>> GetRemoteConnection(const std::string& url);
  // A controller that uses the link of its URL; the link is closed once no
  // controller uses it any more.
  void AddRemotePublisher(const std::shared_ptr<ProxyRemotePublisher>& controller);
  void RemoveRemotePublisher(const ProxyRemotePublisher* controller, const std::string& url);
  // ReleaseRemoteConnection closes the link of url if no controller uses it.
  void ReleaseRemoteConnection(const std::string& url);
  size_t RemoteConnectionsCount() const;
  // PublisherDeleted tells every session (other proxies) that received the
  // publisher's media that it is gone.
  void PublisherDeleted(const std::shared_ptr<sfu::Publisher>& publisher);
  // RemotePublisherDeleted closes the subscribers of a publisher that a
  // remote proxy reports closed.
  void RemotePublisherDeleted(const std::string& publisherId);

  struct PassKey {
    explicit PassKey() = default;
  };
  ProxyServer(PassKey, Context ctx, boost::asio::any_io_executor executor, std::string version);

 private:
  Status applySettings(const config::Config& config, bool strict);
  void installRoutes(http::Router& router, bool debug);
  void setCommonHeaders(http::Response& response) const;
  bool allowStatsAccess(const http::Exchange& exchange) const;
  boost::asio::awaitable<void> serveProxy(http::Exchange& exchange);
  boost::asio::awaitable<void> serveWelcome(http::Exchange& exchange);
  boost::asio::awaitable<void> serveStats(http::Exchange& exchange);
  boost::asio::awaitable<void> serveMetrics(http::Exchange& exchange);
  boost::asio::awaitable<void> serveDebug(http::Exchange& exchange);

  boost::asio::awaitable<void> run();
  void updateLoad();
  void expireSessions();
  ServerMessage loadEvent() const;
  void sendToAll(const ServerMessage& message);
  void onMcuConnected();
  void onMcuDisconnected();
  void fireShutdownIfIdle();

  boost::asio::awaitable<void> processHello(std::shared_ptr<ProxyClient> client, ClientMessage message);
  boost::asio::awaitable<Result<std::shared_ptr<ProxySession>>> newSession(std::shared_ptr<ProxyClient> client,
                                                                          const HelloClientMessage& hello);
  boost::asio::awaitable<void> processSessionMessage(std::shared_ptr<ProxySession> session, ClientMessage message);
  boost::asio::awaitable<void> processCommand(std::shared_ptr<ProxySession> session, ClientMessage message);
  boost::asio::awaitable<bool> processRemoteCommand(std::shared_ptr<ProxySession> session, ClientMessage& message);
  boost::asio::awaitable<void> createRemoteSubscriber(std::shared_ptr<ProxySession> session, ClientMessage message,
                                                     std::string clientId);
  boost::asio::awaitable<void> processPayload(std::shared_ptr<ProxySession> session, ClientMessage message);
  void closeClientLater(std::shared_ptr<sfu::Client> client);

  const Context ctx_;
  const boost::asio::any_io_executor executor_;
  const std::string version_;
  const std::shared_ptr<async::TaskGroup> tasks_;
  std::string country_;
  std::string features_;
  std::string welcomeMessage_;
  api::WelcomeServerMessage welcomeMsg_;
  std::chrono::seconds mcuTimeout_{10};
  std::string url_;
  boost::asio::any_io_executor mcuExecutor_;
  std::atomic<std::shared_ptr<sfu::Sfu>> mcu_;
  std::shared_ptr<ProxyTokens> tokens_;
  std::unique_ptr<session::SessionIdCodec> cookie_;
  std::string remoteTokenId_;
  std::optional<jwt::Key> remoteTokenKey_;
  std::string remoteHostname_;
  bool remoteVerifyTls_ = true;
  std::function<boost::asio::any_io_executor(std::string_view)> remoteExecutorFor_;

  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> load_{0};
  api::AtomicBandwidth maxIncoming_, currentIncoming_, maxOutgoing_, currentOutgoing_;
  std::atomic<bool> shutdownScheduled_{false};
  const std::shared_ptr<OneShotEvent> shutdown_ = std::make_shared<OneShotEvent>();
  std::atomic<std::shared_ptr<const container::IPList>> statsAllowedIps_;
  std::atomic<std::shared_ptr<const container::IPList>> trustedProxies_;
  std::atomic<uint64_t> sid_{0};

  Mutex connectionsMu_;
  std::unordered_map<const ProxyClient*, std::shared_ptr<ProxyClient>> connections_ GUARDED_BY(connectionsMu_);

  mutable Mutex sessionsMu_;
  std::unordered_map<uint64_t, std::shared_ptr<ProxySession>> sessions_ GUARDED_BY(sessionsMu_);

  mutable Mutex clientsMu_;
  std::unordered_map<std::string, ClientEntry> clients_ GUARDED_BY(clientsMu_);
  std::unordered_map<std::string, std::string> clientIds_ GUARDED_BY(clientsMu_);  // media id -> client id

  mutable Mutex remoteMu_;
  std::map<std::string, std::shared_ptr<RemoteConnection>> remoteConnections_ GUARDED_BY(remoteMu_);
  std::map<std::string, std::set<const ProxyRemotePublisher*>> remotePublishers_ GUARDED_BY(remoteMu_);
};

}  // namespace signaling::proxy
