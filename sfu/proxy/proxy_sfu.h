#pragma once

// The media layer over media proxies: publishers and subscribers are spread
// over the proxies of a list (static in the configuration, optionally with
// DNS discovery, or from etcd), each reached through a ProxyConnection.
// A publisher goes to the least loaded proxy near the session that
// publishes; a subscriber to the publisher's proxy, or to a proxy nearer to
// the subscribing session that pulls the stream from the publisher's proxy.
// A publisher that another signaling server placed is found through the
// cluster (gRPC) and reached over a temporary connection.
//
// Ownership: the SFU may be used from any loop. The connection list and the
// publisher table sit behind small locks; connections run on their own
// loops (picked by URL), list sources on the SFU's executor.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_group.h"
#include "config/config.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/event.h"
#include "internal/jwt.h"
#include "internal/mutex.h"
#include "sfu/proxy/proxy_connection.h"
#include "sfu/proxy/selection.h"
#include "sfu/settings.h"
#include "sfu/sfu.h"

namespace signaling::etcd {
class Client;
}
namespace signaling::dns {
class Monitor;
}
namespace signaling::grpc {
class Clients;
}

namespace signaling::sfu::proxy {

// ProxySettings are the shared media settings plus the request time limit
// ([mcu] proxytimeout, seconds; 2 when missing or not positive).
class ProxySettings final : public CommonSettings {
 public:
  static constexpr std::chrono::seconds kDefaultProxyTimeout{2};
  using CommonSettings::CommonSettings;
  Status Load(const config::Config& config) override;
  std::chrono::nanoseconds ProxyTimeout() const {
    return std::chrono::nanoseconds(proxyTimeout_.load(std::memory_order_relaxed));
  }

 private:
  std::atomic<int64_t> proxyTimeout_{std::chrono::nanoseconds(kDefaultProxyTimeout).count()};
};

struct ProxySfuOptions {
  // The loop of a connection, by its URL; default: the SFU's executor.
  std::function<boost::asio::any_io_executor(std::string_view)> loopFor;
  ProxyConnectionOptions connection;
};

// McuProxy is what the list sources change.
class McuProxy {
 public:
  virtual ~McuProxy() = default;
  virtual Status AddConnection(bool ignoreErrors, const std::string& url, const std::vector<std::string>& ips) = 0;
  virtual void KeepConnection(const std::string& url, const std::vector<std::string>& ips) = 0;
  virtual void RemoveConnection(const std::string& url, const std::vector<std::string>& ips) = 0;
};

// ProxyList is a source of proxy URLs.
class ProxyList {
 public:
  virtual ~ProxyList() = default;
  virtual Status Start() = 0;
  virtual boost::asio::awaitable<void> Stop() = 0;
  virtual Status Reload(const config::Config& config) = 0;
};

class ProxySfu final : public Sfu,
                       public ProxyTokenIssuer,
                       public ConnectionOwner,
                       public McuProxy,
                       public std::enable_shared_from_this<ProxySfu> {
 public:
  // Create reads [mcu] (token id and key, settings, list type and URLs) and
  // [continent-overrides]; Start connects.
  static Result<std::shared_ptr<ProxySfu>> Create(const Context& ctx, boost::asio::any_io_executor executor,
                                                  const config::Config& config, std::shared_ptr<etcd::Client> etcd,
                                                  std::shared_ptr<grpc::Clients> rpcClients,
                                                  std::shared_ptr<dns::Monitor> dnsMonitor,
                                                  ProxySfuOptions options = {});
  ~ProxySfu() override;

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
  void SetOnConnected(std::function<void()>) override {}
  void SetOnDisconnected(std::function<void()>) override {}
  boost::asio::awaitable<Status> Start(Context ctx) override;
  boost::asio::awaitable<void> Stop() override;

  // ProxyTokenIssuer / ConnectionOwner.
  Result<std::string> CreateProxyToken(const std::string& subject) const override;
  std::chrono::nanoseconds RequestTimeout() const override { return settings_->ProxyTimeout(); }
  bool VerifyTls() const override { return !skipVerify_; }
  void PublisherRemoved(const std::string& streamId, const ProxyConnection* conn) override;
  void ConnectionClosed(const std::shared_ptr<ProxyConnection>& conn) override;

  // McuProxy.
  Status AddConnection(bool ignoreErrors, const std::string& url, const std::vector<std::string>& ips) override;
  void KeepConnection(const std::string& url, const std::vector<std::string>& ips) override;
  void RemoveConnection(const std::string& url, const std::vector<std::string>& ips) override;

  // The connections for a new stream of the initiator, best first.
  std::vector<std::shared_ptr<ProxyConnection>> GetSortedConnections(const Initiator* initiator);
  std::vector<std::shared_ptr<ProxyConnection>> Connections() const;
  std::shared_ptr<const ContinentsMap> ContinentOverrides() const { return continents_.load(); }

  struct PassKey {
    explicit PassKey() = default;
  };
  ProxySfu(PassKey, const Context& ctx, boost::asio::any_io_executor executor, std::shared_ptr<ProxySettings> settings,
           std::string tokenId, jwt::Key tokenKey, bool skipVerify, std::shared_ptr<grpc::Clients> rpcClients,
           ProxySfuOptions options);

 private:
  // Where a subscriber finds its publisher.
  struct PublisherInfo {
    std::string id;  // the publisher's client id on its proxy
    std::shared_ptr<ProxyConnection> conn;
    std::string token;  // remote token to use; may be empty
  };
  boost::asio::awaitable<Result<PublisherInfo>> findPublisher(Context ctx, const std::string& publisher,
                                                              const std::string& streamType);
  boost::asio::awaitable<void> waitLocal(Context ctx, std::string streamId, std::string streamType,
                                         std::function<void(Result<PublisherInfo>)> done);
  boost::asio::awaitable<void> askServer(Context ctx, std::shared_ptr<void> client, std::string publisher,
                                         std::string streamType, std::function<void(Result<PublisherInfo>)> done);
  Result<std::shared_ptr<ProxyConnection>> newConnection(const std::string& url, const std::string& ip,
                                                         const std::string& connectToken);
  std::shared_ptr<ProxyConnection> findConnection(const std::string& url, const std::string& ip) const;
  void addTemporary(const std::shared_ptr<ProxyConnection>& conn);
  boost::asio::awaitable<Result<std::shared_ptr<Subscriber>>> subscribeOn(
      Context ctx, const std::shared_ptr<ProxyConnection>& on, std::shared_ptr<Listener> listener,
      const PublisherInfo& info, const std::string& publisher, const std::string& streamType);

  void dropUnusedTemporary(const std::shared_ptr<ProxyConnection>& publisherConn,
                           const std::shared_ptr<ProxyConnection>& used);
  log::Logger& logger() const { return ctx_.Logger(); }

  const Context ctx_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<ProxySettings> settings_;
  const std::string tokenId_;
  const jwt::Key tokenKey_;
  const bool skipVerify_;
  const std::shared_ptr<grpc::Clients> rpcClients_;
  const ProxySfuOptions options_;
  const std::shared_ptr<async::TaskGroup> tasks_;
  std::unique_ptr<ProxyList> list_;
  std::atomic<std::shared_ptr<const ContinentsMap>> continents_;
  std::atomic<uint64_t> connRequests_{0};
  std::atomic<int64_t> nextSort_{0};

  mutable Mutex connectionsMu_;
  std::vector<std::shared_ptr<ProxyConnection>> connections_ GUARDED_BY(connectionsMu_);
  std::map<std::string, std::vector<std::shared_ptr<ProxyConnection>>> connectionsMap_ GUARDED_BY(connectionsMu_);

  mutable Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ProxyConnection>> publishers_ GUARDED_BY(mu_);
  // Raised (and replaced) whenever a publisher is recorded.
  std::shared_ptr<OneShotEvent> publisherAdded_ GUARDED_BY(mu_) = std::make_shared<OneShotEvent>();
  std::atomic<bool> stopped_{false};
};

}  // namespace signaling::sfu::proxy
