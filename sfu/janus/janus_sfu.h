#pragma once

// The SFU on one Janus media server.
//
// Every published stream gets a videoroom room of its own with one
// publisher slot; the publisher joins it on a plugin handle of its own, and
// every subscriber attaches a further handle and joins the same room as a
// subscriber of that one feed. The SFU keeps one Janus session (kept alive
// every 30 seconds) and, when the connection is lost, reconnects with a
// growing delay and re-creates the handles and rooms of the streams that
// still exist.
//
// Ownership: the connection state, the maintenance task and reconnecting
// belong to the SFU's loop (Loops::ForKey of the URL); the tables of
// publishers, waiting subscribers and clients are shared by the loops of
// the sessions that create streams and sit behind one small lock each
// (nothing is called while it is held). A publisher or subscriber belongs
// to its listener's executor: its negotiation steps and the events Janus
// sends for its handle run there one after another, in one queue.
//
// Remote streams: a publisher of another Janus can be received here
// through a remote publisher ("add_remote_publisher": Janus opens RTP and
// RTCP ports, and a controller makes the other side forward to them). One
// remote publisher serves every caller of the same stream; the SFU counts
// their references and those of its remote subscribers in its table, and
// creating and ending the remote publisher of one stream never overlap (a
// per-stream busy mark that later callers wait for; no lock is held while
// Janus or the controller is asked). After a reconnect the remote
// publishers of the lost connection are set aside: a new one is created for
// the next caller, the old ones end with their last reference.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/sdp.h"
#include "async/notifier.h"
#include "async/task_group.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/mutex.h"
#include "sfu/janus/events.h"
#include "sfu/janus/janus/gateway.h"
#include "sfu/janus/publisher_stats.h"
#include "sfu/janus/settings.h"
#include "sfu/janus/stream_selection.h"
#include "sfu/sfu.h"

namespace signaling::sfu::janus {

namespace jgw = ::signaling::janus;

inline constexpr std::string_view kPluginVideoRoom = "janus.plugin.videoroom";
inline constexpr std::string_view kEventHandlerWebSocket = "janus.eventhandler.wsevh";

// The videoroom's error codes that joining a subscriber handles.
inline constexpr int64_t kVideoRoomAlreadyJoined = 425;
inline constexpr int64_t kVideoRoomNoSuchRoom = 426;
inline constexpr int64_t kVideoRoomNoSuchFeed = 428;

// The fixed feed id of a room's publisher slot for a stream type.
uint64_t FeedId(std::string_view streamType);

// GetPluginIntValue reads a non-negative integer (in any JSON number form)
// from plugin data; a negative or other value is logged and counts as absent.
std::optional<uint64_t> GetPluginIntValue(log::Logger& logger, const boost::json::object& data,
                                          std::string_view key);

// ParsePluginData reads the plugin's answer ("plugindata"."data") or a
// JSEP object; empty input gives an empty object.
Result<boost::json::object> ParsePluginData(const api::RawJson& data);
Result<boost::json::object> ParseJsep(const api::RawJson& jsep);
// PluginErrorCode is the videoroom's "error_code" of a reply, if any;
// PluginError turns it and its "error" text into an error with that code.
std::optional<int64_t> PluginErrorCode(const jgw::Message& reply);
std::optional<Error> PluginError(const jgw::Message& reply);

struct JanusSfuOptions {
  jgw::GatewayOptions gateway;
  std::chrono::nanoseconds keepaliveInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds reconnectMin = std::chrono::seconds(1);
  std::chrono::nanoseconds reconnectMax = std::chrono::seconds(16);
};

// SubscriberStats is told when subscribers come and go; the default moves
// the subscribers gauge.
class SubscriberStats {
 public:
  virtual ~SubscriberStats() = default;
  virtual void IncSubscriber(std::string_view streamType) = 0;
  virtual void DecSubscriber(std::string_view streamType) = 0;
};

// VideoRoomError is the error of a videoroom reply that carries an "error"
// text or a non-zero "error_code": a Janus error with that code (500 when
// absent) and reason ("unknown error" when absent).
std::optional<Error> VideoRoomError(const jgw::Message& reply);

class JanusClient;
class JanusPublisher;
class JanusSubscriber;
class JanusRemotePublisher;
class JanusRemoteSubscriber;

class JanusSfu final : public Sfu,
                       public RemoteSfu,
                       public jgw::GatewayListener,
                       public EventHandler,
                       public std::enable_shared_from_this<JanusSfu> {
 public:
  // Create loads the settings ([mcu]) and, when url is not empty, connects
  // at once; a settings or dial error fails it. The SFU's own work runs on
  // owner.
  static boost::asio::awaitable<Result<std::shared_ptr<JanusSfu>>> Create(Context ctx,
                                                                          boost::asio::any_io_executor owner,
                                                                          std::string url,
                                                                          const config::Config& config,
                                                                          JanusSfuOptions options = {});
  ~JanusSfu() override;

  // Sfu.
  std::pair<api::Bandwidth, api::Bandwidth> GetBandwidthLimits() const override;
  boost::json::object GetServerInfoSfu() const override;
  boost::json::object GetStats() const override;
  boost::asio::awaitable<Result<std::shared_ptr<Publisher>>> NewPublisher(
      Context ctx, std::shared_ptr<Listener> listener, std::string id, std::string sid, std::string streamType,
      NewPublisherSettings settings, std::shared_ptr<const Initiator> initiator) override;
  boost::asio::awaitable<Result<std::shared_ptr<Subscriber>>> NewSubscriber(
      Context ctx, std::shared_ptr<Listener> listener, std::string publisher, std::string streamType,
      std::shared_ptr<const Initiator> initiator) override;
  void Reload(const config::Config& config) override;
  void SetOnConnected(std::function<void()> f) override;
  void SetOnDisconnected(std::function<void()> f) override;
  boost::asio::awaitable<Status> Start(Context ctx) override;
  boost::asio::awaitable<void> Stop() override;

  // RemoteSfu. The listener of a remote publisher is not used.
  boost::asio::awaitable<Result<std::shared_ptr<RemotePublisher>>> NewRemotePublisher(
      Context ctx, std::shared_ptr<Listener> listener, std::shared_ptr<RemotePublisherController> controller,
      std::string streamType) override;
  boost::asio::awaitable<Result<std::shared_ptr<RemoteSubscriber>>> NewRemoteSubscriber(
      Context ctx, std::shared_ptr<Listener> listener, std::shared_ptr<RemotePublisher> publisher) override;

  // GatewayListener.
  boost::asio::any_io_executor ListenerExecutor() const override { return owner_; }
  void ConnectionInterrupted() override;

  // EventHandler: the figures Janus reports for a handle go to its client
  // (any loop; only the client's bandwidth lock is taken).
  void UpdateBandwidth(uint64_t handleId, const std::string& media, api::Bandwidth sent,
                       api::Bandwidth received) override;
  // UpdateBandwidthGauge sets the "bandwidth" gauge to the sum of the
  // clients' figures (bytes per second); the maintenance task calls it
  // every second while Janus reports events to us.
  void UpdateBandwidthGauge() const;

  // The version of the connected Janus (1100 for 1.1.0), 0 before.
  int64_t Version() const { return version_.load(std::memory_order_acquire); }
  bool Connected() const;
  const Settings& GetSettings() const { return *settings_; }
  void SetSubscriberStats(std::shared_ptr<SubscriberStats> stats);
  // Numbers for tests: publishers recorded, clients registered, subscribers
  // waiting for a publisher.
  size_t PublisherCount() const;
  size_t ClientCount() const;
  size_t WaitingCount() const;
  // The references held on the remote publisher of a stream (0 when there
  // is none), and the number of remote publishers (with those of a lost
  // connection).
  int64_t RemoteReferences(const std::string& streamId) const;
  size_t RemotePublisherCount() const;
  // The current gateway (for tests), empty while disconnected.
  std::shared_ptr<jgw::Gateway> CurrentGateway() const;

  struct PassKey {
    explicit PassKey() = default;
  };
  JanusSfu(PassKey, Context ctx, boost::asio::any_io_executor owner, std::string url,
           std::shared_ptr<Settings> settings, JanusSfuOptions options);

 private:
  friend class JanusClient;
  friend class JanusPublisher;
  friend class JanusSubscriber;
  friend class JanusRemotePublisher;
  friend class JanusRemoteSubscriber;

  struct Connection {
    std::shared_ptr<jgw::Gateway> gateway;
    std::shared_ptr<jgw::Session> session;
    std::shared_ptr<jgw::Handle> handle;  // the SFU's own; present while connected
  };
  // A point where subscribers wait for a publisher to be recorded.
  struct Waiting {
    std::shared_ptr<OneShotEvent> event;
    size_t waiters = 0;
  };

  // Owner.
  boost::asio::awaitable<Status> connect(Context ctx);
  boost::asio::awaitable<Status> start(Context ctx);
  boost::asio::awaitable<void> disconnect();
  boost::asio::awaitable<void> maintain(std::shared_ptr<jgw::Session> session, std::shared_ptr<OneShotEvent> stop);
  void scheduleReconnect(std::optional<Error> error);
  boost::asio::awaitable<void> reconnectAfter(uint64_t generation, std::chrono::nanoseconds delay);
  boost::asio::awaitable<void> reconnect();
  void reconnected();

  // Any loop.
  std::shared_ptr<jgw::Session> currentSession() const;
  // attach attaches a new videoroom handle whose events go to listener.
  boost::asio::awaitable<Result<std::shared_ptr<jgw::Handle>>> attach(Context ctx,
                                                                     std::weak_ptr<jgw::HandleListener> listener);
  // waitForPublisher returns the recorded publisher of the stream, waiting
  // for it until the context ends.
  boost::asio::awaitable<Result<std::shared_ptr<JanusPublisher>>> waitForPublisher(Context ctx,
                                                                                   const std::string& streamId);
  void recordPublisher(const std::string& streamId, const std::shared_ptr<JanusPublisher>& publisher);
  void forgetPublisher(const std::string& streamId, const JanusPublisher* publisher);
  void registerClient(uint64_t handleId, const std::shared_ptr<JanusClient>& client);
  void unregisterClient(uint64_t handleId, const JanusClient* client);
  void moveClient(uint64_t from, uint64_t to, const std::shared_ptr<JanusClient>& client);
  void subscriberConnected(const std::string& subscriberId, const std::string& streamId);
  void subscriberDisconnected(const std::string& subscriberId, const std::string& streamId);
  void incSubscriber(std::string_view streamType);
  void decSubscriber(std::string_view streamType);
  uint64_t nextClientId() { return clientId_.fetch_add(1, std::memory_order_relaxed) + 1; }
  Context requestContext(const Context& ctx) const;
  // The room and join of a publisher: a new handle, a room for its
  // stream and the publisher slot in it.
  struct PublisherRoom {
    std::shared_ptr<jgw::Handle> handle;
    uint64_t roomId = 0;
    uint64_t session = 0;
    api::Bandwidth bitrate;
  };
  boost::asio::awaitable<Result<PublisherRoom>> createPublisherRoom(Context ctx,
                                                                    std::weak_ptr<jgw::HandleListener> listener,
                                                                    const std::string& id,
                                                                    const std::string& streamType,
                                                                    const NewPublisherSettings& settings);
  boost::asio::awaitable<void> detachLogged(Context ctx, std::shared_ptr<jgw::Handle> handle, const char* format);
  // createRoom creates the room of a stream on the handle: its id and
  // bitrate.
  boost::asio::awaitable<Result<std::pair<uint64_t, api::Bandwidth>>> createRoom(
      Context ctx, const std::shared_ptr<jgw::Handle>& handle, const std::string& id, const std::string& streamType,
      const NewPublisherSettings& settings);
  boost::asio::awaitable<void> destroyRoom(Context ctx, const std::shared_ptr<jgw::Handle>& handle, uint64_t roomId);

  // Remote publishers (owner). A busy mark of a stream is set while its
  // remote publisher is created or ended; whoever comes meanwhile waits.
  class BusyMark;
  boost::asio::awaitable<Result<std::shared_ptr<RemotePublisher>>> newRemotePublisher(
      Context ctx, std::shared_ptr<RemotePublisherController> controller, std::string streamType);
  boost::asio::awaitable<Result<std::shared_ptr<JanusRemotePublisher>>> createRemotePublisher(
      Context ctx, const std::shared_ptr<RemotePublisherController>& controller, const std::string& streamId,
      const std::string& streamType);
  // retainRemote takes one more reference on a remote publisher that is in
  // the table; false when it is not (any loop).
  bool retainRemote(const std::shared_ptr<JanusRemotePublisher>& publisher);
  // releaseRemote gives back one reference and ends the remote publisher
  // with the last one (owner).
  boost::asio::awaitable<void> releaseRemote(Context ctx, std::shared_ptr<JanusRemotePublisher> publisher);
  void clearBusy(const std::string& streamId, const std::shared_ptr<OneShotEvent>& mark);

  log::Logger& logger() const { return ctx_.Logger(); }

  const Context ctx_;  // ends with Stop
  const boost::asio::any_io_executor owner_;
  const std::string url_;
  const std::shared_ptr<Settings> settings_;
  const JanusSfuOptions options_;
  const std::shared_ptr<async::TaskGroup> tasks_;
  std::atomic<int64_t> version_{0};
  std::atomic<uint64_t> clientId_{0};
  async::Notifier publisherConnected_;

  mutable Mutex mu_;
  Connection conn_ GUARDED_BY(mu_);
  std::shared_ptr<const jgw::InfoMsg> info_ GUARDED_BY(mu_);
  std::optional<std::chrono::system_clock::time_point> connectedSince_ GUARDED_BY(mu_);
  std::shared_ptr<OneShotEvent> maintenanceStop_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::weak_ptr<JanusPublisher>> publishers_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Waiting> publisherCreated_ GUARDED_BY(mu_);
  std::function<void()> onConnected_ GUARDED_BY(mu_);
  std::function<void()> onDisconnected_ GUARDED_BY(mu_);
  std::shared_ptr<SubscriberStats> subscriberStats_ GUARDED_BY(mu_);
  // The remote publishers by StreamId with the references held on them.
  struct RemoteEntry {
    std::shared_ptr<JanusRemotePublisher> publisher;
    int64_t references = 0;
  };
  std::unordered_map<std::string, RemoteEntry> remotePublishers_ GUARDED_BY(mu_);
  // Remote publishers of a lost connection: no longer found for their
  // stream (a new one is created), ended with their last reference.
  std::unordered_map<const JanusRemotePublisher*, RemoteEntry> lostRemotes_ GUARDED_BY(mu_);
  // Streams whose remote publisher is being created or ended: set when done.
  std::unordered_map<std::string, std::shared_ptr<OneShotEvent>> remoteBusy_ GUARDED_BY(mu_);

  mutable Mutex muClients_;
  std::unordered_map<uint64_t, std::weak_ptr<JanusClient>> clients_ GUARDED_BY(muClients_);

  // Owner.
  std::chrono::nanoseconds reconnectInterval_;
  uint64_t reconnectGeneration_ = 0;
  bool stopped_ = false;
};

}  // namespace signaling::sfu::janus
