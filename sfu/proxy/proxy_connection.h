#pragma once

// One connection of the signaling server to a media proxy, and the
// publishers and subscribers that live on that proxy.
//
// Ownership: a connection belongs to one loop (Loops::ForKey of its URL).
// Its socket, its proxy session and its table of requests are touched only
// there; the requests may be made from any loop (they run on the owner and
// resume the caller on its own). What the selection of proxies reads (the
// load, the bandwidth use, the country and the flags) are atomics. The
// tables of publishers and subscribers are shared with the sessions' loops
// and sit behind small locks; nothing is called while one is held.
//
// Requests: every request has its caller's time limit; when the connection
// is lost every waiting request fails at once. A creation that timed out
// here but succeeds late on the proxy is deleted again when its answer
// comes.
//
// A publisher or subscriber belongs to its listener's executor (the
// session's): the listener is called there, and so are the answers of
// SendMessage.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "async/task_group.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/event.h"
#include "internal/mutex.h"
#include "proxy/messages.h"
#include "sfu/sfu.h"

namespace signaling::ws {
class WebSocket;
}

namespace signaling::sfu::proxy {

namespace wire = ::signaling::proxy;

// The load a proxy counts with until it reports one (sorts last).
inline constexpr uint64_t kLoadNotConnected = 1000000;

class ProxyConnection;
class ProxyPublisher;
class ProxySubscriber;

// ConnectionOwner is what a connection needs from the media layer that
// keeps it.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // A token signed with the server's key (empty subject for the hello).
  virtual Result<std::string> CreateProxyToken(const std::string& subject) const = 0;
  // Time limit of every request and of the WebSocket handshake.
  virtual std::chrono::nanoseconds RequestTimeout() const = 0;
  virtual bool VerifyTls() const = 0;
  // A publisher on the connection went away.
  virtual void PublisherRemoved(const std::string& streamId, const ProxyConnection* conn) = 0;
  // The connection closed for good.
  virtual void ConnectionClosed(const std::shared_ptr<ProxyConnection>& conn) = 0;
};

struct ProxyConnectionOptions {
  std::chrono::nanoseconds reconnectMin = std::chrono::seconds(1);
  std::chrono::nanoseconds reconnectMax = std::chrono::seconds(16);
};

class ProxyConnection final : public Initiator, public std::enable_shared_from_this<ProxyConnection> {
 public:
  // Create checks the URL; the connection starts connecting with Start.
  // ip (optional) is the address to dial instead of resolving the host;
  // connectToken a ready-made token for the hello (from another server).
  static Result<std::shared_ptr<ProxyConnection>> Create(const Context& parent, boost::asio::any_io_executor owner,
                                                         std::shared_ptr<async::TaskGroup> tasks,
                                                         std::weak_ptr<ConnectionOwner> sfu, std::string rawUrl,
                                                         std::string ip = {}, std::string connectToken = {},
                                                         ProxyConnectionOptions options = {});
  ~ProxyConnection() override;

  // Start begins connecting (reconnecting until stopped).
  void Start();
  // Stop closes the connection once (any loop), waiting for the close
  // handshake within ctx.
  boost::asio::awaitable<void> Stop(Context ctx);
  // CloseIfEmpty marks the connection to be closed and closes it when no
  // publisher or subscriber uses it; true when closing was started.
  bool CloseIfEmpty();
  // WaitUntilConnected returns once the hello is answered, or with the
  // context's error.
  boost::asio::awaitable<Status> WaitUntilConnected(Context ctx);

  // Socket open, hello answered, session known.
  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
  // Initiator: the proxy's country (empty when it sent none).
  std::string Country() const override;
  // True when either side has no country, else when both are equal.
  bool IsSameCountry(const Initiator* initiator) const;
  boost::json::object GetStats() const;
  // The "sfu.proxies" entry of the server information.
  boost::json::object GetServerInfo() const;

  uint64_t Load() const { return load_.load(std::memory_order_acquire); }
  std::shared_ptr<const wire::EventServerBandwidth> Bandwidth() const { return bandwidth_.load(); }
  bool ShutdownScheduled() const { return shutdownScheduled_.load(std::memory_order_acquire); }
  bool CloseScheduled() const { return closeScheduled_.load(std::memory_order_acquire); }
  bool Temporary() const { return temporary_.load(std::memory_order_acquire); }
  void SetTemporary(bool v) { temporary_.store(v, std::memory_order_release); }
  // KeepConnection: the list still names it.
  void Keep() {
    closeScheduled_.store(false, std::memory_order_release);
    temporary_.store(false, std::memory_order_release);
  }
  std::string Version() const;
  std::vector<std::string> Features() const;
  // Unix time in microseconds; 0 while disconnected.
  int64_t ConnectedSince() const { return connectedSince_.load(std::memory_order_acquire); }

  const std::string& RawUrl() const { return rawUrl_; }
  const std::string& Ip() const { return ip_; }
  // The URL, or "URL (IP)".
  const std::string& String() const { return name_; }
  // The parsed URL in text form (metric label).
  const std::string& UrlLabel() const { return urlLabel_; }

  // Creation of streams; the context bounds the request.
  boost::asio::awaitable<Result<std::shared_ptr<ProxyPublisher>>> NewPublisher(
      Context ctx, std::shared_ptr<Listener> listener, std::string id, std::string sid, std::string streamType,
      NewPublisherSettings settings);
  boost::asio::awaitable<Result<std::shared_ptr<ProxySubscriber>>> NewSubscriber(
      Context ctx, std::shared_ptr<Listener> listener, std::string proxyPublisherId, std::string publisherId,
      std::string streamType);
  // NewRemoteSubscriber subscribes here to a publisher on publisherConn
  // (a plain subscriber when that is this connection); without a remote
  // token one is signed for the publisher.
  boost::asio::awaitable<Result<std::shared_ptr<ProxySubscriber>>> NewRemoteSubscriber(
      Context ctx, std::shared_ptr<Listener> listener, std::string proxyPublisherId, std::string publisherId,
      std::string streamType, std::shared_ptr<ProxyConnection> publisherConn, std::string remoteToken);
  // The proxy-side id of a signaling publisher's stream on this proxy.
  std::optional<std::string> PublisherClientId(const std::string& streamId) const;
  size_t PublisherCount() const;
  size_t SubscriberCount() const;

  // A late answer to a request that timed out (on the owner).
  using LateFunc = std::function<void(wire::ServerMessage)>;
  // PerformRequest sends the message with a fresh id and waits for the
  // answer within ctx ("error" answers are answers). With onLate, a request
  // that ran out of time hands a late answer to it.
  boost::asio::awaitable<Result<wire::ServerMessage>> PerformRequest(Context ctx, wire::ClientMessage message,
                                                                     LateFunc onLate = {});

  const boost::asio::any_io_executor& Executor() const { return owner_; }
  log::Logger& logger() const { return ctx_.Logger(); }
  std::shared_ptr<ConnectionOwner> sfu() const { return sfu_.lock(); }
  const std::shared_ptr<async::TaskGroup>& Tasks() const { return tasks_; }

  struct PassKey {
    explicit PassKey() = default;
  };
  ProxyConnection(PassKey, const Context& parent, boost::asio::any_io_executor owner,
                  std::shared_ptr<async::TaskGroup> tasks, std::weak_ptr<ConnectionOwner> sfu, std::string rawUrl,
                  std::string urlLabel, std::string endpoint, std::string ip, std::string connectToken,
                  ProxyConnectionOptions options);

 private:
  friend class ProxyPublisher;
  friend class ProxySubscriber;
  friend class ProxyStream;

  struct Request {
    std::optional<Result<wire::ServerMessage>> result;
    std::shared_ptr<OneShotEvent> done = std::make_shared<OneShotEvent>();
  };
  struct HelloInfo {
    std::string version;
    std::vector<std::string> features;
    std::string country;
  };

  // Owner.
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> waitReconnect();
  bool sendHello();
  void handleMessage(const std::string& data);
  void handleHello(wire::ServerMessage message);
  void handleEvent(const wire::EventServerMessage& event);
  void handlePayload(const wire::PayloadServerMessage& payload);
  void handleBye(const wire::ServerMessage& message);
  void failAll(const Error& error);
  void closeSocket();
  void resetStreams();
  boost::asio::awaitable<Result<wire::ServerMessage>> request(Context ctx, wire::ClientMessage message,
                                                              LateFunc onLate);
  std::string nextId() { return std::to_string(++msgId_); }
  void setLoadMetrics(uint64_t load, const wire::EventServerBandwidth* bandwidth);
  void deleteMetrics();

  // Stream tables (any loop).
  void addPublisher(const std::shared_ptr<ProxyPublisher>& publisher);
  void removePublisher(const ProxyPublisher* publisher);
  void addSubscriber(const std::shared_ptr<ProxySubscriber>& subscriber);
  void removeSubscriber(const ProxySubscriber* subscriber);
  void closeIfEmptyLater();
  // Deletes a client the proxy created for a request that timed out.
  void deleteUnused(const char* command, const std::string& clientId);
  struct LateKind {
    const char* title;          // "Publisher"
    const char* name;           // "publisher"
    const char* deleteCommand;  // "delete-publisher"
  };
  static const LateKind kLatePublisher;
  static const LateKind kLateSubscriber;
  LateFunc deleteWhenLate(const LateKind& kind, std::string forId, std::string streamType);

  const Context ctx_;  // cancelled by Stop
  const boost::asio::any_io_executor owner_;
  const std::shared_ptr<async::TaskGroup> tasks_;
  const std::weak_ptr<ConnectionOwner> sfu_;
  const std::string rawUrl_;
  const std::string urlLabel_;
  const std::string endpoint_;
  const std::string ip_;
  const std::string connectToken_;
  const std::string name_;
  const ProxyConnectionOptions options_;

  std::atomic<uint64_t> load_{kLoadNotConnected};
  std::atomic<std::shared_ptr<const wire::EventServerBandwidth>> bandwidth_;
  std::atomic<std::shared_ptr<const HelloInfo>> info_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> socketOpen_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> shutdownScheduled_{false};
  std::atomic<bool> closeScheduled_{false};
  std::atomic<bool> temporary_{false};
  std::atomic<bool> trackClose_{false};
  std::atomic<bool> started_{false};
  std::atomic<int64_t> connectedSince_{0};
  // Raised whenever a hello answer was processed (replaced after use).
  mutable Mutex eventsMu_;
  std::shared_ptr<OneShotEvent> connectedEvent_ GUARDED_BY(eventsMu_) = std::make_shared<OneShotEvent>();
  const std::shared_ptr<OneShotEvent> runEnded_ = std::make_shared<OneShotEvent>();

  // Owner.
  std::shared_ptr<ws::WebSocket> socket_;
  std::string helloId_;
  std::string sessionId_;
  std::string trackedCountry_;  // the country counted in the gauge
  uint64_t msgId_ = 0;
  std::chrono::nanoseconds reconnectInterval_;
  std::map<std::string, std::shared_ptr<Request>> requests_;
  std::map<std::string, LateFunc> late_;

  mutable Mutex streamsMu_;
  std::unordered_map<std::string, std::shared_ptr<ProxyPublisher>> publishers_ GUARDED_BY(streamsMu_);
  std::unordered_map<std::string, std::string> publisherIds_ GUARDED_BY(streamsMu_);  // StreamId -> client id
  std::unordered_map<std::string, std::shared_ptr<ProxySubscriber>> subscribers_ GUARDED_BY(streamsMu_);
};

// ProxyStream is what publishers and subscribers on a proxy share.
class ProxyStream : public virtual Client {
 public:
  std::string Id() const override { return proxyId_; }
  api::Bandwidth MaxBitrate() const override { return maxBitrate_; }
  std::string Sid() const override;
  std::string StreamType() const override { return streamType_; }
  void SendMessage(Context ctx, const api::MessageClientMessage& message,
                   std::shared_ptr<api::MessageClientMessageData> data, MessageCallback callback) override;
  const std::shared_ptr<ProxyConnection>& Connection() const { return conn_; }
  // The proxy's base URL and IP.
  std::pair<std::string, std::string> GetConnectionURL() const { return {conn_->RawUrl(), conn_->Ip()}; }

  // What the connection hands over (on its loop).
  virtual void ProcessEvent(const wire::EventServerMessage& event) = 0;
  void ProcessPayload(const wire::PayloadServerMessage& payload);
  // NotifyClosed tells the listener (once) and forgets the stream.
  virtual void NotifyClosed() = 0;

 protected:
  ProxyStream(std::shared_ptr<ProxyConnection> conn, std::shared_ptr<Listener> listener, std::string proxyId,
              std::string sid, std::string streamType, api::Bandwidth maxBitrate);
  // post runs f with the listener on its executor, if it is still there.
  void post(std::function<void(const std::shared_ptr<Listener>&)> f) const;
  bool markClosed() { return !closed_.exchange(true); }
  virtual std::shared_ptr<Client> self() = 0;

  const std::shared_ptr<ProxyConnection> conn_;
  const std::weak_ptr<Listener> listener_;
  const boost::asio::any_io_executor listenerExecutor_;
  const std::string proxyId_;
  const std::string streamType_;
  const api::Bandwidth maxBitrate_;
  mutable Mutex mu_;
  std::string sid_ GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
};

class ProxyPublisher final : public ProxyStream,
                             public PublisherWithConnectionUrl,
                             public std::enable_shared_from_this<ProxyPublisher> {
 public:
  ProxyPublisher(std::shared_ptr<ProxyConnection> conn, std::shared_ptr<Listener> listener, std::string proxyId,
                 std::string sid, std::string streamType, api::Bandwidth maxBitrate, std::string id,
                 NewPublisherSettings settings);

  boost::asio::awaitable<void> Close(Context ctx) override;
  bool HasMedia(MediaType mediaType) const override {
    return (mediaTypes_.load(std::memory_order_acquire) & mediaType) == mediaType;
  }
  std::string PublisherId() const override { return id_; }
  void SetMedia(MediaType mediaTypes) override { mediaTypes_.store(mediaTypes, std::memory_order_release); }
  std::pair<std::string, std::string> GetConnectionURL() const override { return ProxyStream::GetConnectionURL(); }
  const std::string& StreamId() const { return streamId_; }

  void ProcessEvent(const wire::EventServerMessage& event) override;
  void NotifyClosed() override;

 private:
  std::shared_ptr<Client> self() override { return shared_from_this(); }

  const std::string id_;
  const std::string streamId_;
  const NewPublisherSettings settings_;
  std::atomic<MediaType> mediaTypes_;
};

class ProxySubscriber final : public ProxyStream,
                              public Subscriber,
                              public std::enable_shared_from_this<ProxySubscriber> {
 public:
  ProxySubscriber(std::shared_ptr<ProxyConnection> conn, std::shared_ptr<Listener> listener, std::string proxyId,
                  std::string sid, std::string streamType, api::Bandwidth maxBitrate, std::string publisherId,
                  std::shared_ptr<ProxyConnection> publisherConn);

  boost::asio::awaitable<void> Close(Context ctx) override;
  std::string Publisher() const override { return publisherId_; }
  const std::shared_ptr<ProxyConnection>& PublisherConnection() const { return publisherConn_; }

  void ProcessEvent(const wire::EventServerMessage& event) override;
  void NotifyClosed() override;

 private:
  std::shared_ptr<Client> self() override { return shared_from_this(); }

  const std::string publisherId_;
  const std::shared_ptr<ProxyConnection> publisherConn_;
};

}  // namespace signaling::sfu::proxy
