#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "config/config.h"
#include "internal/context.h"
#include "internal/error.h"
#include "log/log.h"

namespace signaling::etcd {

class Client;

// ClientListener learns when the client's connection object exists (it may
// not be connected yet).
class ClientListener {
 public:
  virtual ~ClientListener() = default;
  virtual void EtcdClientCreated(Client& client) = 0;
};

// ClientWatcher receives the events of one watch, in the order of the
// stream, on the coroutine that runs Client::Watch. Values are byte
// strings; the previous value is empty when etcd has none.
class ClientWatcher {
 public:
  virtual ~ClientWatcher() = default;
  virtual void EtcdWatchCreated(Client& client, const std::string& key) = 0;
  virtual void EtcdKeyUpdated(Client& client, const std::string& key, const std::string& value,
                              const std::string& prevValue) = 0;
  virtual void EtcdKeyDeleted(Client& client, const std::string& key, const std::string& prevValue) = 0;
};

// BackendServerInfoEtcd is the "etcd" part of the server information.
struct BackendServerInfoEtcd {
  std::vector<std::string> Endpoints;
  std::string Active;              // omitted when empty
  std::optional<bool> Connected;   // omitted when absent
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const BackendServerInfoEtcd& info);

struct KeyValue {
  std::string key;
  std::string value;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct GetOptions {
  bool prefix = false;     // every key that starts with the given key
  int64_t revision = 0;    // read at this revision; 0 for the latest
  int64_t limit = 0;       // 0 for no limit
  bool keysOnly = false;
  bool countOnly = false;
  bool serializable = false;
};

struct GetResponse {
  int64_t revision = 0;  // revision of the store when it was read
  std::vector<KeyValue> kvs;
  bool more = false;
  int64_t count = 0;
};

struct WatchOptions {
  bool prefix = false;  // watch every key that starts with the given key
};

// WatchResult is the revision from which a later watch continues, and why
// this one ended (ok when its context ended or the stream was closed).
struct WatchResult {
  int64_t nextRevision = 0;
  Status status;
};

// Settings read from the [etcd] section (or the older section).
struct ClientSettings {
  std::vector<std::string> endpoints;
  std::string discoverySrv;
  std::string discoveryService;
  std::string clientKey;
  std::string clientCert;
  std::string caCert;
  std::string logLevel;
};

// Looks up one configuration value; empty when it is not set.
using OptionGetter = std::function<std::string(std::string_view section, std::string_view option)>;

// ReadClientSettings reads section "etcd"; every key but "loglevel" is also
// taken from compatSection (when not empty) if "etcd" leaves it empty, with
// a deprecation warning.
ClientSettings ReadClientSettings(log::Logger& logger, const OptionGetter& get, std::string_view compatSection);

// An SRV record as the discovery needs it.
struct SrvRecord {
  std::string target;
  uint16_t port = 0;
};
// Looks up the SRV records of a full name ("_etcd-client._tcp.example.com").
using SrvLookupFunc = std::function<Result<std::vector<SrvRecord>>(const std::string& name)>;
// The system resolver's SRV lookup (blocking; used at start-up only).
Result<std::vector<SrvRecord>> SystemSrvLookup(const std::string& name);
// DiscoverEndpoints returns the client URLs that the SRV records of
// service "etcd-client" (optionally suffixed by serviceName) of domain name.
Result<std::vector<std::string>> DiscoverEndpoints(const std::string& domain, const std::string& serviceName,
                                                   const SrvLookupFunc& lookup);

// Client is the one connection of a program to an etcd cluster, over the
// etcd v3 gRPC API. It never blocks an I/O thread: calls are asynchronous
// and resume the calling coroutine on its own executor. A running call keeps
// the client alive, so it may be dropped before its calls have ended.
class Client {
 public:
  virtual ~Client() = default;

  // AddListener adds the listener; when the connection object already
  // exists, EtcdClientCreated is called from a new task right away.
  virtual void AddListener(std::shared_ptr<ClientListener> listener) = 0;
  virtual void RemoveListener(const std::shared_ptr<ClientListener>& listener) = 0;
  // Close closes the connection and ends running watches and reads.
  virtual Status Close() = 0;
  // Get reads a key, or every key of a prefix.
  virtual boost::asio::awaitable<Result<GetResponse>> Get(Context ctx, std::string key, GetOptions options = {}) = 0;
  virtual std::optional<BackendServerInfoEtcd> GetServerInfoEtcd() = 0;
  virtual bool IsConfigured() const = 0;
  // WaitForConnection synchronises the endpoint list with the cluster,
  // retrying with a backoff of 1 s up to 8 s until it works or ctx ends.
  virtual boost::asio::awaitable<Status> WaitForConnection(Context ctx) = 0;
  // Watch watches key from revision nextRevision (0: from now on) with
  // previous values, requiring a cluster leader, until ctx ends, the stream
  // closes or etcd answers with an error. Events reach the watcher on the
  // calling coroutine.
  virtual boost::asio::awaitable<WatchResult> Watch(Context ctx, std::string key, int64_t nextRevision,
                                                    std::shared_ptr<ClientWatcher> watcher,
                                                    WatchOptions options = {}) = 0;
  // KeepWatching repeats Watch from the next revision until ctx ends; a
  // failed watch is logged and retried after a backoff of 1 s up to 8 s
  // (reset once a watch was created), so a lost connection loses no change.
  virtual boost::asio::awaitable<void> KeepWatching(Context ctx, std::string key, int64_t nextRevision,
                                                    std::shared_ptr<ClientWatcher> watcher,
                                                    WatchOptions options = {}) = 0;
  // The current endpoint list.
  virtual std::vector<std::string> Endpoints() const = 0;
};

struct ClientOptions {
  // Replaces the system SRV lookup (tests).
  SrvLookupFunc srvLookup;
  // Time allowed for each connection attempt.
  std::chrono::milliseconds dialTimeout{1000};
};

// NewClient creates the client from settings. Without endpoints (and no
// discovery) the client is unconfigured. Unreachable endpoints do not fail
// creation. ctx is the owner's: its logger is the client's, and when it
// ends, every call of the client ends as on Close.
Result<std::shared_ptr<Client>> NewClient(boost::asio::any_io_executor executor, const Context& ctx,
                                          const ClientSettings& settings, ClientOptions options = {});

// NewClientFromConfig reads the settings through get and creates the client.
Result<std::shared_ptr<Client>> NewClientFromConfig(boost::asio::any_io_executor executor, const Context& ctx,
                                                    const OptionGetter& get, std::string_view compatSection,
                                                    ClientOptions options = {});

// NewClient reads section "etcd" of the configuration (falling back to
// compatSection, for example "mcu" or "tokens") and creates the client.
Result<std::shared_ptr<Client>> NewClient(boost::asio::any_io_executor executor, const Context& ctx,
                                          const config::Config& config, std::string_view compatSection,
                                          ClientOptions options = {});

// PrefixRangeEnd returns the range end that selects every key starting
// with prefix.
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace signaling::etcd
