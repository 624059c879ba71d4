#pragma once

// Clients is the set of connections to the other servers of the cluster.
// Targets come from [grpc] "targets" (optionally resolved periodically
// through the DNS monitor, one client per address) or from etcd, where
// every server announces its listener under "targetprefix". Each new
// client asks its peer for its server id once (the self-check) and is left
// out when it turns out to be this very server.
//
// The table is guarded by one lock for look-ups and updates only; DNS
// results arrive on the monitor's strand, etcd changes on the set's own
// watch task, and the self-checks run as tasks of the set's group.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value_from.hpp>

#include "async/task_group.h"
#include "config/config.h"
#include "dns/monitor.h"
#include "etcd/etcd_client.h"
#include "grpc/client.h"
#include "grpc/credentials.h"
#include "internal/context.h"
#include "internal/event.h"
#include "internal/mutex.h"

namespace signaling::grpc {

// One entry of the "grpc" list of the server information.
struct BackendServerInfoGrpc {
  std::string target;
  std::string ip;       // omitted when empty
  bool connected = false;
  std::string version;  // omitted when empty
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const BackendServerInfoGrpc& info);

inline constexpr std::string_view kTargetTypeStatic = "static";
inline constexpr std::string_view kTargetTypeEtcd = "etcd";

class Clients : public std::enable_shared_from_this<Clients> {
 public:
  struct Options {
    // This server's id (Server::ServerId): a target that answers with it
    // is this server.
    std::string serverId;
    // Time allowed for each self-check call.
    std::chrono::milliseconds selfCheckTimeout{1000};
  };

  // Create reads section [grpc] and loads the targets. etcd and dns may be
  // null when not used; ctx is the owner's (logger, end of every task).
  // The TLS files are read here: call it at start-up.
  static Result<std::shared_ptr<Clients>> Create(boost::asio::any_io_executor executor, const Context& ctx,
                                                 const config::Config& config, std::shared_ptr<etcd::Client> etcd,
                                                 std::shared_ptr<dns::Monitor> dns, std::string version,
                                                 Options options);
  ~Clients();

  // Every client that is not this server.
  std::vector<std::shared_ptr<Client>> GetClients() const;
  std::vector<BackendServerInfoGrpc> GetServerInfoGrpc() const;
  // Completes once the first load (static) or the first etcd listing is
  // done, or with ctx's error.
  boost::asio::awaitable<Status> WaitForInitialized(Context ctx);
  // Completes once no self-check runs.
  boost::asio::awaitable<void> WaitForSelfCheck();
  // Reload builds new TLS credentials (on the blocking pool) and loads the
  // targets again; clients created earlier keep their credentials. A
  // failure is logged ("Could not reload RPC clients: ...").
  boost::asio::awaitable<void> Reload(config::Config config);
  // Close closes every client and ends the self-checks and the watch.
  void Close();
  // Wait completes once the set's tasks and those of every client it
  // closed (the proxied sessions' streams) have ended after Close: their
  // cancelled calls have come back to the loops.
  boost::asio::awaitable<void> Wait();

  // etcd listener operations (called by the etcd client).
  void EtcdClientCreated(etcd::Client& client);
  void EtcdWatchCreated(etcd::Client& client, const std::string& key);
  void EtcdKeyUpdated(etcd::Client& client, const std::string& key, const std::string& value);
  void EtcdKeyDeleted(etcd::Client& client, const std::string& key);

 private:
  class Adapter;
  struct Target {
    std::vector<std::shared_ptr<Client>> clients;
    std::shared_ptr<dns::MonitorEntry> entry;  // with DNS discovery
  };

  Clients(boost::asio::any_io_executor executor, const Context& ctx, std::shared_ptr<etcd::Client> etcd,
          std::shared_ptr<dns::Monitor> dns, std::string version, Options options);
  Status load(const config::Config& config);
  Status loadStatic(const config::Config& config);
  Status loadEtcd(const config::Config& config);
  void onLookup(const std::string& target, const std::shared_ptr<dns::MonitorEntry>& entry,
                const dns::IPList& added, const dns::IPList& removed);
  void rebuildListLocked() REQUIRES(mu_);
  void startSelfCheck(const std::shared_ptr<Client>& client);
  boost::asio::awaitable<void> selfCheck(std::shared_ptr<Clients> self, std::shared_ptr<Client> client);
  bool isCurrent(const std::shared_ptr<Client>& client) const;
  boost::asio::awaitable<void> watchEtcd();
  void selfCheckEnded();
  // closeClient closes a client and keeps its group for Wait: a stream of
  // a closed client is still in gRPC's hands until its receive task ends,
  // and that task must end while the loops run.
  void closeClient(const std::shared_ptr<Client>& client);

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<log::Logger> logger_;
  const Context ctx_;  // ended by Close
  const std::shared_ptr<etcd::Client> etcd_;
  const std::shared_ptr<dns::Monitor> dns_;
  const std::string version_;
  const Options options_;
  std::shared_ptr<async::TaskGroup> tasks_;
  // Groups of closed clients whose tasks may not have ended yet.
  Mutex closedMu_;
  std::vector<std::shared_ptr<async::TaskGroup>> closedGroups_ GUARDED_BY(closedMu_);
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<OneShotEvent> initialized_ = std::make_shared<OneShotEvent>();
  std::atomic<bool> etcdStarted_{false};
  std::atomic<bool> closed_{false};

  mutable Mutex mu_;
  std::string targetType_ GUARDED_BY(mu_);
  std::shared_ptr<ClientCredentials> credentials_ GUARDED_BY(mu_);
  std::map<std::string, Target> clientsMap_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Client>> clients_ GUARDED_BY(mu_);
  bool dnsDiscovery_ GUARDED_BY(mu_) = false;
  std::string targetPrefix_ GUARDED_BY(mu_);
  std::map<std::string, std::string> targetInformation_ GUARDED_BY(mu_);  // etcd key -> address
  bool listening_ GUARDED_BY(mu_) = false;
  size_t selfChecks_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<OneShotEvent>> selfCheckWaiters_ GUARDED_BY(mu_);
};

}  // namespace signaling::grpc
