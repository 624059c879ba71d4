/*
 * Spreads publishers and subscribers over a changing set of proxy connections. A static or an etcd
 * list decides which proxies exist and calls AddConnection, KeepConnection and RemoveConnection; a
 * connection leaves the set when it reports back through ConnectionClosed. NewPublisher picks a
 * proxy by load, country and bandwidth and records it in publishers_, which wakes the subscribers
 * waiting for a stream. NewSubscriber looks for the publisher here and on the other servers, then
 * subscribes on the publisher's proxy or on another one that pulls the stream from it. mu_ guards
 * the publishers and connectionsMu_ the connections.
 */
#include "sfu/proxy/proxy_sfu.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include "async/backoff.h"
#include "async/wait.h"
#include "dns/monitor.h"
#include "etcd/etcd_client.h"
#include "grpc/client.h"
#include "grpc/clients.h"
#include "internal/strings.h"
#include "log/log.h"
#include "proxy/client.h"
#include "sfu/metrics.h"
#include "sfu/proxy/metrics.h"

namespace signaling::sfu::proxy {

namespace asio = boost::asio;

namespace {

// SortByBandwidthUse orders the connections that reported their bandwidth by
// their use in one direction (see SortByUsage).
std::vector<std::shared_ptr<ProxyConnection>> SortByBandwidthUse(
    const std::vector<std::shared_ptr<ProxyConnection>>& list, std::optional<double> wire::EventServerBandwidth::*use) {
  // The two levels of optional differ: an empty outer one says that the proxy reported no
  // bandwidth at all, an empty inner one that it reported some but no value for this direction.
  return SortByUsage(list, [use](const std::shared_ptr<ProxyConnection>& c) -> std::optional<std::optional<double>> {
    auto bw = c->Bandwidth();
    if (!bw) return std::nullopt;
    return (*bw).*use;
  });
}

// Uses the steady clock, so that a change of the system time can neither block nor force the next
// sort. The values are meaningful just against each other and nextSort_.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether a connection takes no new streams.
bool Unusable(const ProxyConnection& c) { return c.ShutdownScheduled() || c.CloseScheduled() || c.Temporary(); }

bool AllowIncoming(const ProxyConnection& c) {
  auto bw = c.Bandwidth();
  // A proxy that has not reported its bandwidth counts as having room; otherwise it would be
  // passed over until its first report.
  return !bw || bw->AllowIncoming();
}

bool AllowOutgoing(const ProxyConnection& c) {
  auto bw = c.Bandwidth();
  return !bw || bw->AllowOutgoing();
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// ----------------------------------------------------------------------------
// Static list, optionally with DNS discovery.

class StaticList final : public ProxyList {
 public:
  // The list is owned by the ProxySfu it serves, so it holds that object weakly; a shared pointer
  // would keep both alive forever. The monitor may be null, in which case URLs are connected
  // without discovery.
  StaticList(log::Logger& logger, std::weak_ptr<McuProxy> proxy, std::shared_ptr<dns::Monitor> dns)
      : logger_(logger), proxy_(std::move(proxy)), dns_(std::move(dns)) {}

  // Brings urls_ in line with the configuration: known URLs are kept, new ones added and the rest
  // removed. The first call, from Create, just records the URLs and fails on a bad one. A reload
  // also opens and closes connections and skips what it cannot use, so that one bad entry does not
  // stop the others.
  Status Configure(const config::Config& config, bool fromReload) {
    MutexLock lock(mu_);
    auto proxy = proxy_.lock();
    if (!proxy) return Error("shutting down");
    const bool discovery = config.GetBoolOr("mcu", "dnsdiscovery", false);
    if (dnsDiscovery_ && !discovery) {
      for (auto& [url, entry] : urls_) {
        // Discovery was switched off, so the monitors must go; otherwise their lookups would keep
        // adding and removing connections.
        if (entry.monitor && dns_) dns_->Remove(entry.monitor);
        entry.monitor.reset();
      }
    }
    dnsDiscovery_ = discovery;
    // Starts as a copy of what is known and shrinks as URLs are found in the configuration; what
    // is left over was dropped from it. With A and B known and "B C" configured, B is kept, C is
    // new and A remains to be removed.
    auto remaining = urls_;
    auto urlText = config::GetStringOptionWithEnv(config, "mcu", "url");
    // A missing option is treated like an empty one: a first call then fails below, a reload
    // removes all URLs.
    std::string text = urlText.ok() ? *urlText : std::string();
    for (const auto& url : SplitEntries(text, " ")) {
      if (url.empty()) continue;
      if (auto it = remaining.find(url); it != remaining.end()) {
        // The addresses of the last lookup are passed along. Without discovery they are empty,
        // which selects each connection of the URL.
        proxy->KeepConnection(url, it->second.ips);
        remaining.erase(it);
        continue;
      }
      // Catches a URL that is listed twice. Its first mention has already taken it out of
      // remaining or added it to urls_, so the second must not connect again.
      if (urls_.count(url) != 0) continue;
      auto parsed = boost::urls::parse_uri(url);
      if (!parsed) {
        if (!fromReload) return Error("could not parse url " + url + ": " + parsed.error().message());
        LOGF(logger_, "Could not parse URL %s: %s", url.c_str(), parsed.error().message().c_str());
        continue;
      }
      Entry entry;
      entry.hostname = std::string(parsed->host());
      // On the first call Start opens the connections later. On a reload Start has already run, so
      // this has to be done here.
      if (!dnsDiscovery_ && fromReload) {
        if (Status st = proxy->AddConnection(true, url, {}); !st.ok()) {
          LOGF(logger_, "Could not create proxy connection to %s: %s", url.c_str(), st.error().c_str());
          // The URL is not recorded, so the next reload sees it as new and tries again.
          continue;
        }
      }
      urls_[url] = std::move(entry);
    }
    for (auto& [url, entry] : remaining) {
      // Closes with the addresses known from the last lookup, before the entry that holds them is
      // erased.
      proxy->RemoveConnection(url, entry.ips);
      if (auto it = urls_.find(url); it != urls_.end()) {
        if (it->second.monitor && dns_) dns_->Remove(it->second.monitor);
        urls_.erase(it);
      }
    }
    // Starting without a proxy is an error, but a reload may empty the list; it can be filled
    // again by a later one.
    if (urls_.empty() && !fromReload) return Error("no MCU proxy connections configured");
    return Ok();
  }

  // Either registers each URL for lookups, whose results open the connections in onLookup, or
  // connects at once. The first failure ends the start and is returned.
  Status Start() override {
    MutexLock lock(mu_);
    auto proxy = proxy_.lock();
    if (!proxy) return Error("shutting down");
    for (auto& [url, entry] : urls_) {
      if (dnsDiscovery_ && dns_) {
        // Already watched; a second registration would report each change twice.
        if (entry.monitor) continue;
        // The callback holds a plain pointer to this list, so Stop has to remove the monitors
        // before the list goes away. The URL is copied, as the loop variable does not outlive this
        // call.
        auto monitor = dns_->Add(url, [this, url = url](const std::shared_ptr<dns::MonitorEntry>&, const dns::IPList& all,
                                                          const dns::IPList& added, const dns::IPList& kept,
                                                          const dns::IPList& removed) {
          onLookup(url, all, added, kept, removed);
        });
        if (!monitor.ok()) return monitor.error();
        entry.monitor = *monitor;
      } else {
        // Errors are not ignored here: a URL that cannot be used should be noticed when the server
        // starts.
        if (Status st = proxy->AddConnection(false, url, {}); !st.ok()) return st;
      }
    }
    return Ok();
  }

  asio::awaitable<void> Stop() override {
    std::vector<std::shared_ptr<dns::MonitorEntry>> monitors;
    {
      // The monitors are moved out under the lock and removed after it is released, since onLookup
      // takes the same lock. A lookup that still comes in sees stopped_ and does nothing.
      MutexLock lock(mu_);
      stopped_ = true;
      for (auto& [url, entry] : urls_) {
        if (entry.monitor) monitors.push_back(std::move(entry.monitor));
      }
    }
    if (dns_) {
      for (auto& m : monitors) dns_->Remove(m);
    }
    // There is nothing to await, but without this statement the function would not be a coroutine.
    co_return;
  }

  Status Reload(const config::Config& config) override { return Configure(config, true); }

 private:
  struct Entry {
    // Filled from the parsed URL; the lookups themselves are registered with the full URL.
    std::string hostname;
    std::shared_ptr<dns::MonitorEntry> monitor;
    std::vector<std::string> ips;
  };

  static std::vector<std::string> Texts(const dns::IPList& list) {
    std::vector<std::string> out;
    for (const auto& ip : list) out.push_back(ip.to_string());
    return out;
  }

  void onLookup(const std::string& url, const dns::IPList& all, const dns::IPList& added, const dns::IPList& kept,
                const dns::IPList& removed) {
    // Applies one lookup result: the kept addresses are confirmed, the added ones connected and
    // the removed ones closed. If a lookup goes from addresses {a, b} to {b, c}, b is kept, c gets
    // a connection and a loses its own.
    MutexLock lock(mu_);
    if (stopped_) return;
    auto proxy = proxy_.lock();
    if (!proxy) return;
    // The check for empty is needed in front of Keep and Remove alike: to them an empty list means
    // each address of the URL, not none.
    if (!kept.empty()) proxy->KeepConnection(url, Texts(kept));
    if (!added.empty()) {
      // Errors are ignored per address, so one that fails does not keep the others from being
      // used.
      if (Status st = proxy->AddConnection(true, url, Texts(added)); !st.ok()) {
        LOGF(logger_, "Could not add proxy connection to %s: %s", url.c_str(), st.error().c_str());
      }
    }
    if (!removed.empty()) proxy->RemoveConnection(url, Texts(removed));
    // Remembered for Configure, which has no lookup result of its own. The URL may be gone by now
    // if a reload removed it.
    if (auto it = urls_.find(url); it != urls_.end()) it->second.ips = Texts(all);
  }

  // Held by reference, so the logger has to outlive the list.
  log::Logger& logger_;
  const std::weak_ptr<McuProxy> proxy_;
  const std::shared_ptr<dns::Monitor> dns_;
  Mutex mu_;
  bool dnsDiscovery_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  // The configured URLs. Entries hold a monitor while discovery watches them and the addresses of
  // their latest lookup.
  std::map<std::string, Entry> urls_ GUARDED_BY(mu_);
};

// ----------------------------------------------------------------------------
// List from etcd.

class EtcdList final : public ProxyList,
                       public etcd::ClientListener,
                       public etcd::ClientWatcher,
                       public std::enable_shared_from_this<EtcdList> {
 public:
  EtcdList(const Context& ctx, asio::any_io_executor executor, std::weak_ptr<McuProxy> proxy,
           std::shared_ptr<etcd::Client> client, std::string keyPrefix)
      : ctx_(ctx.WithCancel()),
        executor_(std::move(executor)),
        proxy_(std::move(proxy)),
        client_(std::move(client)),
        keyPrefix_(std::move(keyPrefix)),
        tasks_(async::TaskGroup::Create(ctx.LoggerPtr(), "proxy-etcd")) {}

  // A holder: the etcd client keeps its listeners by shared pointer.
  Status Start() override {
    client_->AddListener(shared_from_this());
    return Ok();
  }

  asio::awaitable<void> Stop() override {
    // Cancelling first makes a running read, wait or watch give up. Then no new callbacks are
    // wanted, and last the task is waited for, so that watch has finished when Stop returns.
    ctx_.Cancel();
    client_->RemoveListener(shared_from_this());
    tasks_->Stop();
    co_await tasks_->Wait();
  }

  // The proxies come from etcd and change through the watch, so the configuration has nothing to
  // add here.
  Status Reload(const config::Config&) override { return Ok(); }

  void EtcdClientCreated(etcd::Client&) override {
    // The exchange lets the first call through and turns later ones away, so there is a single
    // watch task however often the client reports itself.
    if (started_.exchange(true)) return;
    // The task gets a shared pointer to the list and so keeps it alive while watch runs.
    tasks_->SpawnMember(executor_, shared_from_this(), &EtcdList::watch);
  }
  void EtcdWatchCreated(etcd::Client&, const std::string&) override {}
  void EtcdKeyUpdated(etcd::Client&, const std::string& key, const std::string& value,
                      const std::string&) override {
    keyUpdated(key, value);
  }
  void EtcdKeyDeleted(etcd::Client&, const std::string& key, const std::string&) override { keyDeleted(key); }

 private:
  // Reads the current list of proxies, retrying until that works, and then follows the changes.
  // Both feed keyUpdated, so a proxy is handled the same way whether it was there before or
  // appeared later.
  asio::awaitable<void> watch() {
    auto& logger = ctx_.Logger();
    if (auto status = co_await client_->WaitForConnection(ctx_); !status.ok()) co_return;
    // The waits between failed reads stay between one and eight seconds.
    async::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(8));
    while (!ctx_.Done()) {
      // Limits a single read to one second; the limit is made anew for each attempt, while ctx_
      // itself has none.
      auto getCtx = ctx_.WithTimeout(executor_, std::chrono::seconds(1));
      etcd::GetOptions options;
      options.prefix = true;
      auto response = co_await client_->Get(getCtx, keyPrefix_, options);
      if (!response.ok()) {
        // The read failed because the list is being stopped, which is neither logged nor retried.
        if (ctx_.Done()) co_return;
        std::string wait = FormatDuration(backoff.NextWait());
        if (response.error().Is(kErrDeadlineExceeded)) {
          LOGF(logger, "Timeout getting initial list of proxy URLs, retry in %s", wait.c_str());
        } else {
          LOGF(logger, "Could not get initial list of proxy URLs, retry in %s: %s", wait.c_str(),
               response.error().c_str());
        }
        co_await backoff.Wait(ctx_);
        continue;
      }
      for (const auto& kv : response->kvs) keyUpdated(kv.key, kv.value);
      etcd::WatchOptions watchOptions;
      watchOptions.prefix = true;
      // Continues directly behind the list just read: if that was at revision 41, the watch starts
      // at 42. Starting later could miss a change, starting at 41 could report one again.
      co_await client_->KeepWatching(ctx_, keyPrefix_, response->revision + 1, shared_from_this(), watchOptions);
      co_return;
    }
  }

  // Takes over one proxy entry. A value that cannot be decoded or is invalid is logged and
  // ignored, which leaves an earlier entry of the same key as it was.
  void keyUpdated(const std::string& key, const std::string& value) {
    auto& logger = ctx_.Logger();
    wire::InformationEtcd info;
    if (Status st = api::DecodeJson(std::string_view(value), info); !st.ok()) {
      LOGF(logger, "Could not decode proxy information %s: %s", value.c_str(), st.error().c_str());
      return;
    }
    if (Status st = info.CheckValid(); !st.ok()) {
      LOGF(logger, "Received invalid proxy information %s: %s", value.c_str(), st.error().c_str());
      return;
    }
    MutexLock lock(mu_);
    auto proxy = proxy_.lock();
    if (!proxy) return;
    // The key now points to another address. The old one is removed first, so that the rest can
    // treat the key as new.
    if (auto it = keyInfos_.find(key); it != keyInfos_.end() && it->second != info.address) {
      proxy->RemoveConnection(it->second, {});
      urlToKey_.erase(it->second);
      keyInfos_.erase(it);
    }
    // One address belongs to one key, the first that named it. If keys a and b both hold address
    // X, b is ignored; X then stays connected until a is deleted or changed.
    if (auto it = urlToKey_.find(info.address); it != urlToKey_.end() && it->second != key) {
      LOGF(logger, "Address %s is already registered for key %s, ignoring %s", info.address.c_str(),
           it->second.c_str(), key.c_str());
      return;
    }
    // Key and address are unchanged, so the connection is just confirmed and no second one is
    // opened.
    if (keyInfos_.count(key) != 0) {
      proxy->KeepConnection(info.address, {});
      return;
    }
    // Nothing is recorded when this fails, so a later update of the key tries again.
    if (Status st = proxy->AddConnection(false, info.address, {}); !st.ok()) {
      LOGF(logger, "Could not create proxy connection to %s: %s", info.address.c_str(), st.error().c_str());
      return;
    }
    LOGF(logger, "Added new connection to %s (from %s)", info.address.c_str(), key.c_str());
    keyInfos_[key] = info.address;
    urlToKey_[info.address] = key;
  }

  void keyDeleted(const std::string& key) {
    MutexLock lock(mu_);
    // A key that was ignored as a duplicate was never recorded and ends here. Deleting it
    // therefore does not close the connection of the key that owns the address.
    auto it = keyInfos_.find(key);
    if (it == keyInfos_.end()) return;
    // Copied because erasing the entry also destroys the string it refers to.
    std::string address = it->second;
    keyInfos_.erase(it);
    urlToKey_.erase(address);
    LOGF(ctx_.Logger(), "Removing connection to %s (from %s)", address.c_str(), key.c_str());
    if (auto proxy = proxy_.lock()) proxy->RemoveConnection(address, {});
  }

  const Context ctx_;
  const asio::any_io_executor executor_;
  const std::weak_ptr<McuProxy> proxy_;
  const std::shared_ptr<etcd::Client> client_;
  const std::string keyPrefix_;
  const std::shared_ptr<async::TaskGroup> tasks_;
  std::atomic<bool> started_{false};
  Mutex mu_;
  std::map<std::string, std::string> keyInfos_ GUARDED_BY(mu_);  // key -> address
  // The reverse of keyInfos_, address to key. Both are changed together under mu_, so each entry
  // in one has its partner in the other.
  std::map<std::string, std::string> urlToKey_ GUARDED_BY(mu_);
};

// Owns an EtcdList (which must be shared for the etcd client).
class SharedList final : public ProxyList {
 public:
  explicit SharedList(std::shared_ptr<EtcdList> list) : list_(std::move(list)) {}
  Status Start() override { return list_->Start(); }
  asio::awaitable<void> Stop() override { co_await list_->Stop(); }
  Status Reload(const config::Config& config) override { return list_->Reload(config); }

 private:
  std::shared_ptr<EtcdList> list_;
};

// Reads the whole file unchanged. An empty file gives an empty string and no error, so the parser
// of the key has to reject it.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("could not open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// ----------------------------------------------------------------------------
// Settings.

Status ProxySettings::Load(const config::Config& config) {
  // The common settings are loaded first; if they fail, the timeout keeps its earlier value.
  if (Status st = CommonSettings::Load(config); !st.ok()) return st;
  int64_t seconds = config.GetIntOr("mcu", "proxytimeout", 0);
  // Zero, a negative number and a missing option all select the default, so a request is never
  // left with a limit that has already passed.
  std::chrono::nanoseconds timeout = seconds > 0 ? std::chrono::nanoseconds(std::chrono::seconds(seconds))
                                                 : std::chrono::nanoseconds(kDefaultProxyTimeout);
  // Stored as a plain count of nanoseconds, since a reload may change it while requests read it.
  // Relaxed order is enough: no other data depends on it.
  proxyTimeout_.store(timeout.count(), std::memory_order_relaxed);
  LOGF(logger(), "Using a timeout of %s for proxy requests", FormatDuration(timeout).c_str());
  return Ok();
}

// ----------------------------------------------------------------------------
// Creation.

Result<std::shared_ptr<ProxySfu>> ProxySfu::Create(const Context& ctx, asio::any_io_executor executor,
                                                   const config::Config& config, std::shared_ptr<etcd::Client> etcd,
                                                   std::shared_ptr<grpc::Clients> rpcClients,
                                                   std::shared_ptr<dns::Monitor> dnsMonitor, ProxySfuOptions options) {
  // Checks the token id, the key, the settings and the list before it returns an object.
  // Connections are not opened here; that is left to Start.
  auto& logger = ctx.Logger();
  std::string tokenId(TrimSpace(config.GetStringOr("mcu", "token_id", "")));
  if (tokenId.empty()) return Error("no token id configured");
  std::string tokenKeyFile(TrimSpace(config.GetStringOr("mcu", "token_key", "")));
  if (tokenKeyFile.empty()) return Error("no token key configured");
  auto pem = ReadFile(tokenKeyFile);
  if (!pem.ok()) return Error("could not read private key from " + tokenKeyFile + ": " + pem.error().Text());
  auto key = jwt::ParsePrivateKey(*pem);
  if (!key.ok()) return Error("could not parse private key from " + tokenKeyFile + ": " + key.error().Text());
  // The key is also parsed successfully for other algorithms, but the proxy tokens are signed with
  // RS256 and need an RSA key. Failing here is clearer than failing on the first hello.
  if (EVP_PKEY_base_id(key->get()) != EVP_PKEY_RSA) {
    return Error("could not parse private key from " + tokenKeyFile + ": not an RSA key");
  }

  auto settings = std::make_shared<ProxySettings>(ctx.LoggerPtr());
  if (Status st = settings->Load(config); !st.ok()) return st.error();

  auto continents = LoadContinentOverrides(config, logger);
  if (!continents.ok()) return continents.error();

  const bool skipVerify = config.GetBoolOr("mcu", "skipverify", false);
  if (skipVerify) LOGF(logger, "WARNING: MCU verification is disabled!");

  // The object has to live in a shared pointer, because connections and lists get weak references
  // to it.
  auto sfu = std::make_shared<ProxySfu>(PassKey{}, ctx, executor, settings, std::move(tokenId), std::move(*key),
                                        skipVerify, std::move(rpcClients), std::move(options));
  sfu->continents_.store(std::make_shared<const ContinentsMap>(std::move(*continents)));

  std::string urlType = config.GetStringOr("mcu", "urltype", "");
  if (urlType.empty()) urlType = "static";
  if (urlType == "etcd") {
    if (!etcd || !etcd->IsConfigured()) return Error("no etcd endpoints configured");
    std::string prefix(TrimSpace(config.GetStringOr("mcu", "keyprefix", "")));
    if (prefix.empty()) prefix = "/%s";
    // The list runs on the context of the new object, so cancelling that ends the watch too. The
    // object itself is passed as a weak pointer, which avoids a cycle.
    auto list = std::make_shared<EtcdList>(sfu->ctx_, executor, sfu, etcd, prefix);
    sfu->list_ = std::make_unique<SharedList>(std::move(list));
  } else if (urlType == "static") {
    auto list = std::make_unique<StaticList>(sfu->logger(), sfu, dnsMonitor);
    // The list is configured while sfu is still held here, so its weak pointer can be locked. An
    // error drops both again.
    if (Status st = list->Configure(config, false); !st.ok()) return st.error();
    sfu->list_ = std::move(list);
  } else {
    return Error("unsupported proxy URL type " + urlType);
  }
  return sfu;
}

ProxySfu::ProxySfu(PassKey, const Context& ctx, asio::any_io_executor executor,
                   std::shared_ptr<ProxySettings> settings, std::string tokenId, jwt::Key tokenKey, bool skipVerify,
                   std::shared_ptr<grpc::Clients> rpcClients, ProxySfuOptions options)
    : ctx_(ctx.WithCancel()),
      executor_(std::move(executor)),
      settings_(std::move(settings)),
      tokenId_(std::move(tokenId)),
      tokenKey_(std::move(tokenKey)),
      skipVerify_(skipVerify),
      rpcClients_(std::move(rpcClients)),
      options_(std::move(options)),
      tasks_(async::TaskGroup::Create(ctx.LoggerPtr(), "proxy-sfu")) {
  // Stores an empty map right away, so that readers can dereference the pointer without a check.
  continents_.store(std::make_shared<const ContinentsMap>());
}

// Covers an object that was never stopped: what still waits on the context gives up.
ProxySfu::~ProxySfu() { ctx_.Cancel(); }

Result<std::string> ProxySfu::CreateProxyToken(const std::string& subject) const {
  // An empty subject is used for the server's own token; for a remote subscriber it is the
  // publisher's client id.
  return wire::NewProxyToken(tokenId_, tokenKey_, subject);
}

std::pair<api::Bandwidth, api::Bandwidth> ProxySfu::GetBandwidthLimits() const {
  return {settings_->MaxStreamBitrate(), settings_->MaxScreenBitrate()};
}

// The passed context is not used; the work started here ends with ctx_.
asio::awaitable<Status> ProxySfu::Start(Context) {
  if (!list_) co_return Error("no proxy list");
  co_return list_->Start();
}

asio::awaitable<void> ProxySfu::Stop() {
  // A second call returns at once, without waiting for the first to finish.
  if (stopped_.exchange(true)) co_return;
  auto connections = Connections();
  // One second is shared by all connections, not given to each: they are stopped one after the
  // other, and one that takes 0.9 s leaves 0.1 s for the rest.
  auto ctx = ctx_.WithTimeout(executor_, std::chrono::seconds(1));
  for (const auto& c : connections) co_await c->Stop(ctx);
  // The list and the connections are stopped before the context is cancelled, so they can still
  // use it. The task group comes last because the connections run their tasks in it.
  if (list_) co_await list_->Stop();
  ctx_.Cancel();
  tasks_->Stop();
  co_await tasks_->Wait();
}

// The three parts are independent: when one fails it is logged and the others are still reloaded.
void ProxySfu::Reload(const config::Config& config) {
  if (Status st = settings_->Load(config); !st.ok()) {
    LOGF(logger(), "Error reloading proxy settings: %s", st.error().c_str());
  }
  auto continents = LoadContinentOverrides(config, logger());
  if (!continents.ok()) {
    LOGF(logger(), "Error loading continents map: %s", continents.error().c_str());
  } else {
    // Replaces the whole map at once. A sort that is running keeps the map it has loaded until it
    // is done.
    continents_.store(std::make_shared<const ContinentsMap>(std::move(*continents)));
  }
  if (list_) {
    if (Status st = list_->Reload(config); !st.ok()) {
      LOGF(logger(), "could not reload proxy configuration: %s", st.error().c_str());
    }
  }
}

// ----------------------------------------------------------------------------
// Connections.

Result<std::shared_ptr<ProxyConnection>> ProxySfu::newConnection(const std::string& url, const std::string& ip,
                                                                  const std::string& connectToken) {
  // The option may place connections on different loops by their URL; without it they share the
  // executor of this object.
  auto executor = options_.loopFor ? options_.loopFor(url) : executor_;
  // The connection gets its owner as a weak pointer, since this object already holds the
  // connection.
  return ProxyConnection::Create(ctx_, executor, tasks_, weak_from_this(), url, ip, connectToken,
                                 options_.connection);
}

// Creates one connection per address and registers and starts them together. With ignoreErrors
// unset the first failure returns before a connection was registered, so a call adds either all of
// them or none. With it set, failed addresses are logged and left out, and the result is still Ok.
Status ProxySfu::AddConnection(bool ignoreErrors, const std::string& url, const std::vector<std::string>& ips) {
  std::vector<std::shared_ptr<ProxyConnection>> created;
  // Without addresses there is one connection with an empty IP, which goes by the host in the URL.
  std::vector<std::string> targets = ips.empty() ? std::vector<std::string>{""} : ips;
  for (const auto& ip : targets) {
    auto conn = newConnection(url, ip, {});
    if (!conn.ok()) {
      if (!ignoreErrors) return conn.error();
      if (ip.empty()) {
        LOGF(logger(), "Could not create proxy connection to %s: %s", url.c_str(), conn.error().c_str());
      } else {
        LOGF(logger(), "Could not create proxy connection to %s (%s): %s", url.c_str(), ip.c_str(),
             conn.error().c_str());
      }
      continue;
    }
    created.push_back(*conn);
  }
  {
    // Registered before they are started, so that a connection that ends quickly is found by
    // ConnectionClosed. Starting happens outside the lock, which ConnectionClosed also takes.
    MutexLock lock(connectionsMu_);
    for (const auto& c : created) {
      LOGF(logger(), "Adding new connection to %s", c->String().c_str());
      connections_.push_back(c);
      connectionsMap_[url].push_back(c);
    }
  }
  for (const auto& c : created) c->Start();
  // Makes the next request sort at once, so the new connections do not wait at the end of the
  // list.
  nextSort_.store(0);
  return Ok();
}

void ProxySfu::KeepConnection(const std::string& url, const std::vector<std::string>& ips) {
  MutexLock lock(connectionsMu_);
  auto it = connectionsMap_.find(url);
  if (it == connectionsMap_.end()) return;
  for (const auto& c : it->second) {
    // An empty list of addresses selects each connection of the URL, here and in RemoveConnection.
    if (!ips.empty() && !Contains(ips, c->Ip())) continue;
    c->Keep();
  }
}

// Asks the connections to close when they have no streams left. They stay in the lists until
// ConnectionClosed removes them, so streams on them can go on for a while.
void ProxySfu::RemoveConnection(const std::string& url, const std::vector<std::string>& ips) {
  // Collected under the lock and closed without it: ConnectionClosed takes the same lock and
  // changes the vector that is walked here.
  std::vector<std::shared_ptr<ProxyConnection>> selected;
  {
    MutexLock lock(connectionsMu_);
    auto it = connectionsMap_.find(url);
    if (it == connectionsMap_.end()) return;
    for (const auto& c : it->second) {
      if (!ips.empty() && !Contains(ips, c->Ip())) continue;
      selected.push_back(c);
    }
  }
  for (const auto& c : selected) {
    LOGF(logger(), "Removing connection to %s", c->String().c_str());
    c->CloseIfEmpty();
  }
}

void ProxySfu::ConnectionClosed(const std::shared_ptr<ProxyConnection>& conn) {
  MutexLock lock(connectionsMu_);
  if (auto it = connectionsMap_.find(conn->RawUrl()); it != connectionsMap_.end()) {
    std::erase(it->second, conn);
    // Drops the URL with its last connection, so the map holds no empty lists.
    if (it->second.empty()) connectionsMap_.erase(it);
  }
  std::erase(connections_, conn);
  nextSort_.store(0);
}

// Returns a copy, so callers can walk it, even across a co_await, while connections come and go.
std::vector<std::shared_ptr<ProxyConnection>> ProxySfu::Connections() const {
  MutexLock lock(connectionsMu_);
  return connections_;
}

std::shared_ptr<ProxyConnection> ProxySfu::findConnection(const std::string& url, const std::string& ip) const {
  MutexLock lock(connectionsMu_);
  auto it = connectionsMap_.find(url);
  if (it == connectionsMap_.end()) return nullptr;
  for (const auto& c : it->second) {
    // The address has to match exactly. An empty one finds the connection made without an address
    // and not just the first for this URL.
    if (c->Ip() == ip) return c;
  }
  return nullptr;
}

void ProxySfu::addTemporary(const std::shared_ptr<ProxyConnection>& conn) {
  MutexLock lock(connectionsMu_);
  // The connection is already started and connected when it gets here, unlike in AddConnection.
  // ConnectionClosed later removes it like the others.
  connections_.push_back(conn);
  connectionsMap_[conn->RawUrl()].push_back(conn);
  nextSort_.store(0);
}

// Returns the connections in the order in which they should be tried: by load, and for a known
// initiator rearranged by country. Fewer than two need no order and do not count as a request.
std::vector<std::shared_ptr<ProxyConnection>> ProxySfu::GetSortedConnections(const Initiator* initiator) {
  std::vector<std::shared_ptr<ProxyConnection>> list = Connections();
  if (list.size() < 2) return list;
  const uint64_t count = connRequests_.fetch_add(1) + 1;
  const int64_t now = NowNanos();
  // Sorts when the last time was a second ago or more, and on each tenth request in between, as
  // many requests change the load. Requests 1 to 9 within that second share one order, request 10
  // sorts again.
  if (count % 10 == 0 || nextSort_.load() <= now) {
    nextSort_.store(now + std::chrono::nanoseconds(std::chrono::seconds(1)).count());
    MutexLock lock(connectionsMu_);
    // Starts from the current list and not from the copy above, which may be outdated by now. The
    // result is stored, so later calls get this order without sorting.
    auto sorted = connections_;
    SortByLoad(sorted, [](const std::shared_ptr<ProxyConnection>& c) { return c->Load(); });
    connections_ = sorted;
    list = std::move(sorted);
  }
  if (initiator == nullptr) return list;
  std::string country = initiator->Country();
  return SortByCountry(list, country, *continents_.load(),
                       [](const std::shared_ptr<ProxyConnection>& c) { return c->Country(); });
}

void ProxySfu::PublisherRemoved(const std::string& streamId, const ProxyConnection* conn) {
  MutexLock lock(mu_);
  // The connection is compared too: a session may have published the same stream again on another
  // proxy, and the late report of the old one must not erase the new entry.
  if (auto it = publishers_.find(streamId); it != publishers_.end() && it->second.get() == conn) {
    publishers_.erase(it);
  }
}

// ----------------------------------------------------------------------------
// Publishers.

asio::awaitable<Result<std::shared_ptr<Publisher>>> ProxySfu::NewPublisher(
    Context ctx, std::shared_ptr<Listener> listener, std::string id, std::string sid, std::string streamType,
    NewPublisherSettings settings, std::shared_ptr<const Initiator> initiator) {
  // Tries the proxies in two passes: first those with room for incoming streams, in sorted order,
  // then by their use even if they are full. The first that accepts wins, and an error is returned
  // when none does.
  auto executor = co_await asio::this_coro::executor;
  auto candidates = GetSortedConnections(initiator.get());
  const api::Bandwidth maxBitrate =
      streamType == kStreamTypeScreen ? settings_->MaxScreenBitrate() : settings_->MaxStreamBitrate();
  // Zero stands for no wish. With a limit of 1000000, both 0 and 2000000 become 1000000, while
  // 500000 stays.
  if (settings.bitrate.Bits() == 0 || settings.bitrate.Bits() > maxBitrate.Bits()) settings.bitrate = maxBitrate;

  auto tryOn = [&](const std::shared_ptr<ProxyConnection>& conn) -> asio::awaitable<std::shared_ptr<Publisher>> {
    // Each attempt gets a limit of its own, so a proxy that does not answer leaves time for the
    // next. The caller's context still ends them all.
    auto rctx = ctx.WithTimeout(executor, RequestTimeout());
    auto created = co_await conn->NewPublisher(rctx, listener, id, sid, streamType, settings);
    if (!created.ok()) {
      LOGF(logger(), "Could not create %s publisher for %s on %s: %s", streamType.c_str(), id.c_str(),
           conn->String().c_str(), created.error().c_str());
      co_return nullptr;
    }
    {
      MutexLock lock(mu_);
      // The entry and the event change under one lock. Waiters hold the old event and are woken by
      // it; since it can be set just once, a new one is put in place for those who come later.
      publishers_[GetStreamId(id, streamType)] = conn;
      publisherAdded_->Set();
      publisherAdded_ = std::make_shared<OneShotEvent>();
    }
    co_return *created;
  };

  for (const auto& conn : candidates) {
    if (ctx.Done()) break;
    if (!AllowIncoming(*conn) || Unusable(*conn)) continue;
    if (auto p = co_await tryOn(conn)) co_return p;
  }
  // Better a crowded proxy than none. Proxies with room that failed in the first pass can get a
  // second attempt here.
  auto byUsage = SortByBandwidthUse(candidates, &wire::EventServerBandwidth::incoming);
  for (const auto& conn : byUsage) {
    if (ctx.Done()) break;
    if (Unusable(*conn)) continue;
    if (auto p = co_await tryOn(conn)) co_return p;
  }
  // Also reached when the caller's context ended before a proxy accepted.
  GetProxyMetrics().noBackendAvailable->WithLabelValues(streamType)->Inc();
  co_return Error("no MCU connection available");
}

// ----------------------------------------------------------------------------
// Subscribers.

asio::awaitable<void> ProxySfu::waitLocal(Context ctx, std::string streamId, std::string streamType,
                                          std::function<void(Result<PublisherInfo>)> done) {
  // Waits until the stream is published through this server, then reports its client id and
  // connection. It ends without calling done when the context is cancelled, as another search may
  // have won by then.
  bool counted = false;
  for (;;) {
    std::shared_ptr<ProxyConnection> conn;
    std::shared_ptr<OneShotEvent> added;
    {
      // The lookup and the event are taken under the same lock. A publisher added right after it
      // sets exactly this event, so the wait below cannot miss it.
      MutexLock lock(mu_);
      if (auto it = publishers_.find(streamId); it != publishers_.end()) conn = it->second;
      added = publisherAdded_;
    }
    if (conn) {
      auto clientId = conn->PublisherClientId(streamId);
      if (!clientId) {
        // The stream was recorded here, but its connection no longer knows it. This is reported as
        // a result and so ends the search.
        done(Error("unknown id for local " + streamType + " publisher " + streamId));
      } else {
        done(PublisherInfo{*clientId, conn, {}});
      }
      co_return;
    }
    if (ctx.Done()) co_return;
    // The event fires for each new publisher, not just the wanted one, so the loop may run many
    // times. The flag counts the missing publisher once.
    if (!counted) {
      counted = true;
      GetCommonMetrics().noPublisherTotal->WithLabelValues(streamType)->Inc();
    }
    co_await async::WaitAny({added, ctx.DoneEvent().shared_from_this()});
  }
}

asio::awaitable<void> ProxySfu::askServer(Context ctx, std::shared_ptr<void> clientPtr, std::string publisher,
                                          std::string streamType, std::function<void(Result<PublisherInfo>)> done) {
  // The pointer must refer to a grpc::Client; the cast does not check it.
  auto client = std::static_pointer_cast<grpc::Client>(clientPtr);
  auto reply = co_await client->GetPublisherId(ctx, publisher, streamType);
  // A server that fails or does not know the publisher reports nothing, so the other searches go
  // on. Once the context is done the error just means that another search was faster, so it is not
  // logged.
  if (!reply.ok()) {
    if (!ctx.Done()) {
      LOGF(logger(), "Error getting %s publisher id %s from %s: %s", streamType.c_str(), publisher.c_str(),
           client->Target().c_str(), reply.error().c_str());
    }
    co_return;
  }
  if (reply->publisherId.empty()) co_return;
  LOGF(logger(), "Found publisher id %s through %s on proxy %s", reply->publisherId.c_str(), client->Target().c_str(),
       reply->proxyUrl.c_str());
  const std::string ip = reply->ip ? reply->ip->to_string() : std::string();
  // Prefers a connection this server already has to the same proxy and address. Otherwise one is
  // opened for this publisher, with the connect token the other server supplied.
  auto conn = findConnection(reply->proxyUrl, ip);
  if (!conn) {
    auto created = newConnection(reply->proxyUrl, ip, reply->connectToken);
    if (!created.ok()) {
      LOGF(logger(), "Could not create temporary connection to %s for %s publisher %s: %s", reply->proxyUrl.c_str(),
           streamType.c_str(), publisher.c_str(), created.error().c_str());
      co_return;
    }
    conn = *created;
    // Marked before it is started, so it is at no time taken for a proxy that may get new streams.
    conn->SetTemporary(true);
    conn->Start();
    if (Status st = co_await conn->WaitUntilConnected(ctx); !st.ok()) {
      LOGF(logger(), "Could not establish new connection to %s: %s", conn->String().c_str(), st.error().c_str());
      // It was not added to the lists yet, so it has to be closed here.
      conn->CloseIfEmpty();
      co_return;
    }
    addTemporary(conn);
  }
  // The token goes along with the result; if another proxy pulls the stream, it presents this
  // token to the publisher's proxy.
  done(PublisherInfo{reply->publisherId, conn, reply->publisherToken});
}

asio::awaitable<Result<ProxySfu::PublisherInfo>> ProxySfu::findPublisher(Context ctx, const std::string& publisher,
                                                                         const std::string& streamType) {
  // Returns at once for a publisher known here. Otherwise it waits for a local one and asks the
  // other servers at the same time; the first result wins and cancels the rest.
  const std::string streamId = GetStreamId(publisher, streamType);
  {
    std::shared_ptr<ProxyConnection> conn;
    {
      MutexLock lock(mu_);
      if (auto it = publishers_.find(streamId); it != publishers_.end()) conn = it->second;
    }
    if (conn) {
      auto clientId = conn->PublisherClientId(streamId);
      if (!clientId) co_return Error("unknown publisher " + publisher);
      co_return PublisherInfo{*clientId, conn, {}};
    }
  }
  LOGF(logger(), "No %s publisher %s found yet, deferring", streamType.c_str(), publisher.c_str());
  auto executor = co_await asio::this_coro::executor;
  // State shared by the searches: the first result, the number still running, and an event set by
  // either a result or the end of the last search.
  struct Slot {
    Mutex mu;
    std::optional<Result<PublisherInfo>> result GUARDED_BY(mu);
    int running GUARDED_BY(mu) = 0;
    std::shared_ptr<OneShotEvent> done = std::make_shared<OneShotEvent>();
  };
  auto slot = std::make_shared<Slot>();
  auto search = ctx.WithCancel();
  auto finish = [slot, search](Result<PublisherInfo> r) {
    {
      MutexLock lock(slot->mu);
      // A later result is dropped, so the connection and the client id returned always come from
      // the same search.
      if (slot->result) return;
      slot->result = std::move(r);
    }
    search.Cancel();
    slot->done->Set();
  };
  auto ended = [slot](asio::awaitable<void> work) -> asio::awaitable<void> {
    co_await std::move(work);
    bool last;
    {
      MutexLock lock(slot->mu);
      // The last search to end wakes the caller even if none found anything; otherwise it would
      // wait for its own time limit.
      last = --slot->running == 0;
    }
    if (last) slot->done->Set();
  };
  std::vector<std::shared_ptr<grpc::Client>> clients;
  if (rpcClients_) clients = rpcClients_->GetClients();
  {
    MutexLock lock(slot->mu);
    // Counts the local wait plus one per server, so 3 with two servers. It is set before the first
    // task starts; counting up while spawning could reach zero early if a search ended quickly.
    slot->running = 1 + static_cast<int>(clients.size());
  }
  // Keeps this object alive while the coroutine waits, since the searches use its members.
  auto self = shared_from_this();
  // Without the local wait there is no point in asking the others, so a refused task ends the
  // search.
  if (!tasks_->Spawn(executor, ended(waitLocal(search, streamId, streamType, finish)))) {
    co_return Error("no " + streamType + " publisher " + publisher + " found");
  }
  for (const auto& c : clients) {
    tasks_->Spawn(executor, ended(askServer(search, c, publisher, streamType, finish)));
  }
  // Woken by a result, by the end of the last search or by the caller's context.
  co_await async::WaitAny({slot->done, ctx.DoneEvent().shared_from_this()});
  search.Cancel();
  MutexLock lock(slot->mu);
  // The result is checked first, so one that arrived just as the context ended is still used.
  if (slot->result) co_return std::move(*slot->result);
  co_return Error("no " + streamType + " publisher " + publisher + " found");
}

asio::awaitable<Result<std::shared_ptr<Subscriber>>> ProxySfu::subscribeOn(
    Context ctx, const std::shared_ptr<ProxyConnection>& on, std::shared_ptr<Listener> listener,
    const PublisherInfo& info, const std::string& publisher, const std::string& streamType) {
  auto executor = co_await asio::this_coro::executor;
  auto rctx = ctx.WithTimeout(executor, RequestTimeout());
  // On the publisher's own proxy this is an ordinary subscriber. On another one that proxy has to
  // pull the stream, so it also needs the publisher's connection and token.
  Result<std::shared_ptr<ProxySubscriber>> created =
      on == info.conn ? co_await on->NewSubscriber(rctx, listener, info.id, publisher, streamType)
                      : co_await on->NewRemoteSubscriber(rctx, listener, info.id, publisher, streamType, info.conn,
                                                         info.token);
  if (!created.ok()) co_return created.error();
  co_return std::shared_ptr<Subscriber>(*created);
}

void ProxySfu::dropUnusedTemporary(const std::shared_ptr<ProxyConnection>& publisherConn,
                                   const std::shared_ptr<ProxyConnection>& used) {
  // A temporary connection only served to find the publisher: the proxy that
  // pulls the stream talks to the publisher's proxy itself.
  if (publisherConn != used && publisherConn->Temporary()) publisherConn->CloseIfEmpty();
}

asio::awaitable<Result<std::shared_ptr<Subscriber>>> ProxySfu::NewSubscriber(
    Context ctx, std::shared_ptr<Listener> listener, std::string publisher, std::string streamType,
    std::shared_ptr<const Initiator> initiator) {
  // Subscribes on the publisher's own proxy if that has room and suits the initiator's country.
  // Otherwise other proxies are tried in the same two passes as for publishers, and the
  // publisher's proxy remains as the last choice.
  auto found = co_await findPublisher(ctx, publisher, streamType);
  if (!found.ok()) co_return found.error();
  const PublisherInfo info = std::move(*found);
  const auto& p = info.conn;

  if (!AllowOutgoing(*p) || !p->IsSameCountry(initiator.get())) {
    auto sorted = GetSortedConnections(initiator.get());
    bool consider = true;
    // A full publisher proxy makes the others worth trying whatever their country. If it is just
    // in the wrong country, the best candidate must be known to be in a different one: with the
    // publisher in DE, a first candidate in US is tried, while one in DE or without a country
    // would gain nothing.
    if (AllowOutgoing(*p) && !sorted.empty()) {
      const std::string first = sorted.front()->Country();
      consider = !first.empty() && !p->Country().empty() && first != p->Country();
    }
    if (consider) {
      for (const auto& c : sorted) {
        if (ctx.Done()) break;
        // The publisher's own proxy can be among these candidates; subscribeOn then makes an
        // ordinary subscriber.
        if (!AllowOutgoing(*c) || Unusable(*c)) continue;
        auto sub = co_await subscribeOn(ctx, c, listener, info, publisher, streamType);
        if (sub.ok()) {
          // The subscriber is in place, so the connection that led to the publisher may no longer
          // be needed.
          dropUnusedTemporary(p, c);
          co_return sub;
        }
        LOGF(logger(), "Could not create subscriber for %s publisher %s on %s: %s", streamType.c_str(),
             publisher.c_str(), c->String().c_str(), sub.error().c_str());
      }
      // None with room accepted, so the proxies are tried by their outgoing use, even those that
      // are full.
      auto byUsage = SortByBandwidthUse(sorted, &wire::EventServerBandwidth::outgoing);
      for (const auto& c : byUsage) {
        if (ctx.Done()) break;
        if (Unusable(*c)) continue;
        auto sub = co_await subscribeOn(ctx, c, listener, info, publisher, streamType);
        if (sub.ok()) {
          dropUnusedTemporary(p, c);
          co_return sub;
        }
        LOGF(logger(), "Could not create subscriber for %s publisher %s on %s: %s", streamType.c_str(),
             publisher.c_str(), c->String().c_str(), sub.error().c_str());
      }
    }
  }
  // Reached directly when the publisher's proxy fits, and otherwise after the other proxies failed
  // or were not worth trying. Its bandwidth and country no longer matter here.
  auto sub = co_await subscribeOn(ctx, p, listener, info, publisher, streamType);
  if (!sub.ok()) {
    // A temporary connection was opened for this subscriber; without one it would stay around
    // unused.
    if (p->Temporary()) p->CloseIfEmpty();
    LOGF(logger(), "Could not create subscriber for %s publisher %s on %s: %s", streamType.c_str(), publisher.c_str(),
         p->String().c_str(), sub.error().c_str());
  }
  co_return sub;
}

// ----------------------------------------------------------------------------
// Statistics.

boost::json::object ProxySfu::GetStats() const {
  // Works on a copy of the list, so no lock is held while the connections are asked. Clients
  // include the publishers: connections with 1 publisher and 3 subscribers and with 2 publishers
  // give 3 publishers and 6 clients.
  auto connections = Connections();
  size_t publishers = 0;
  size_t clients = 0;
  boost::json::array details;
  for (const auto& c : connections) {
    auto s = c->GetStats();
    publishers += c->PublisherCount();
    clients += c->PublisherCount() + c->SubscriberCount();
    details.push_back(std::move(s));
  }
  boost::json::object o;
  o["publishers"] = publishers;
  o["clients"] = clients;
  o["details"] = std::move(details);
  return o;
}

boost::json::object ProxySfu::GetServerInfoSfu() const {
  auto connections = Connections();
  // Sorted by URL and then by address, because the stored order changes with the load and the
  // report should list the proxies in the same order each time. This sorts the copy, so the order
  // for new streams is not touched.
  std::sort(connections.begin(), connections.end(), [](const auto& a, const auto& b) {
    if (a->RawUrl() != b->RawUrl()) return a->RawUrl() < b->RawUrl();
    return a->Ip() < b->Ip();
  });
  boost::json::array proxies;
  for (const auto& c : connections) proxies.push_back(c->GetServerInfo());
  boost::json::object o;
  o["mode"] = "proxy";
  o["proxies"] = std::move(proxies);
  return o;
}

}  // namespace signaling::sfu::proxy
