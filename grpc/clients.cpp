/*
 * Maintains the set of clients to the servers of the cluster, with targets from the configuration,
 * optionally resolved through the DNS monitor, or from etcd. Create picks the source and load
 * starts it; later changes come through Reload, onLookup and the etcd callbacks. A change edits
 * clientsMap_ under mu_, rebuilds the flat list clients_, and after unlocking closes the removed
 * clients and starts a self check for the new ones. The check marks a client that leads back to
 * this server, and GetClients leaves it out. Close ends everything, and Wait then waits for the
 * remaining tasks and streams.
 */
#include "grpc/clients.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include "async/backoff.h"
#include "async/blocking_pool.h"
#include "grpc/metrics.h"
#include "grpc/target.h"
#include "internal/strings.h"

namespace signaling::grpc {

namespace asio = boost::asio;

// Found by Boost.JSON through argument lookup when a server info is converted to JSON. Address and
// version are left out when empty: the address for a target not resolved here, the version for one
// that is not connected or has not answered yet.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const BackendServerInfoGrpc& info) {
  boost::json::object obj;
  obj["target"] = info.target;
  if (!info.ip.empty()) obj["ip"] = info.ip;
  obj["connected"] = info.connected;
  if (!info.version.empty()) obj["version"] = info.version;
  jv = std::move(obj);
}

// Adapter forwards the etcd client's callbacks to a set that may already
// be gone.
class Clients::Adapter : public etcd::ClientListener, public etcd::ClientWatcher {
 public:
  // The set owns the adapter, so a strong pointer back would be a cycle that keeps both alive.
  // Each callback locks the weak pointer, which keeps the set alive for its duration, and does
  // nothing once the set is gone.
  explicit Adapter(std::weak_ptr<Clients> clients) : clients_(std::move(clients)) {}
  void EtcdClientCreated(etcd::Client& client) override {
    if (auto c = clients_.lock()) c->EtcdClientCreated(client);
  }
  void EtcdWatchCreated(etcd::Client& client, const std::string& key) override {
    if (auto c = clients_.lock()) c->EtcdWatchCreated(client, key);
  }
  void EtcdKeyUpdated(etcd::Client& client, const std::string& key, const std::string& value,
                      const std::string&) override {
    // The previous value is not passed on: the set remembers in targetInformation_ which address
    // it took from a key.
    if (auto c = clients_.lock()) c->EtcdKeyUpdated(client, key, value);
  }
  void EtcdKeyDeleted(etcd::Client& client, const std::string& key, const std::string&) override {
    if (auto c = clients_.lock()) c->EtcdKeyDeleted(client, key);
  }

 private:
  std::weak_ptr<Clients> clients_;
};

namespace {

bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A target that does not split is returned whole, so a bare address without a port is still
// recognised as a literal.
std::string TargetHost(const std::string& target) {
  std::string host, port;
  if (!dns::SplitHostPort(target, host, port)) return target;
  return host;
}

bool Contains(const dns::IPList& list, const asio::ip::address& ip) {
  return std::find(list.begin(), list.end(), ip) != list.end();
}

}  // namespace

// Only stores its arguments. The work is left to Create, because the adapter and the DNS callbacks
// need a weak pointer, which exists only once a shared_ptr owns the object.
Clients::Clients(asio::any_io_executor executor, const Context& ctx, std::shared_ptr<etcd::Client> etcd,
                 std::shared_ptr<dns::Monitor> dns, std::string version, Options options)
    : executor_(std::move(executor)),
      logger_(ctx.LoggerPtr()),
      ctx_(ctx.WithCancel()),
      etcd_(std::move(etcd)),
      dns_(std::move(dns)),
      version_(std::move(version)),
      options_(std::move(options)),
      tasks_(async::TaskGroup::Create(logger_, "grpc clients")) {}

// A running self check holds a shared_ptr to the set, so this is not reached while one is running;
// Close is the way to end them early.
Clients::~Clients() {
  ctx_.Cancel();
  tasks_->Stop();
}

Result<std::shared_ptr<Clients>> Clients::Create(asio::any_io_executor executor, const Context& ctx,
                                                 const config::Config& config, std::shared_ptr<etcd::Client> etcd,
                                                 std::shared_ptr<dns::Monitor> dns, std::string version,
                                                 Options options) {
  std::string targetType = config.GetStringOr("grpc", "targettype", "");
  // Covers a missing option as well as one that is present but empty.
  if (targetType.empty()) targetType = kTargetTypeStatic;
  if (targetType != kTargetTypeStatic && targetType != kTargetTypeEtcd) {
    return Error("unknown GRPC target type: " + targetType);
  }
  std::shared_ptr<Clients> clients(
      new Clients(std::move(executor), ctx, std::move(etcd), std::move(dns), std::move(version), std::move(options)));
  // Must precede load, which registers the adapter with etcd.
  clients->adapter_ = std::make_shared<Adapter>(clients);
  auto credentials = ClientCredentials::Create(clients->executor_, clients->logger_, ReadClientTlsFiles(config));
  if (!credentials) return credentials.error();
  {
    // The credentials have to be in place before load, since loadStatic creates clients with them.
    MutexLock lock(clients->mu_);
    clients->targetType_ = targetType;
    clients->credentials_ = *credentials;
  }
  if (auto status = clients->load(config); !status.ok()) {
    // Releases the credentials, and cancels the context that the clients of this set derive from.
    clients->Close();
    return status.error();
  }
  return clients;
}

// Uses the type stored by Create instead of reading it from the configuration again, so a reload
// does not switch between static targets and etcd. The lock is released first because both loaders
// take mu_ themselves.
Status Clients::load(const config::Config& config) {
  std::string type;
  {
    MutexLock lock(mu_);
    type = targetType_;
  }
  return type == kTargetTypeEtcd ? loadEtcd(config) : loadStatic(config);
}

// Builds the new map in next and swaps it in at the end, so an error on the way leaves the
// previous targets in the map. Example: a reload from targets a, b to b, c keeps the client of b
// with its connection, creates and checks one for c, and closes that of a.
Status Clients::loadStatic(const config::Config& config) {
  auto targetsText = config::GetStringOptionWithEnv(config, "grpc", "targets");
  std::vector<std::string> targets = SplitEntries(targetsText.ok() ? *targetsText : std::string(), ",");
  const bool dnsDiscovery = config.GetBoolOr("grpc", "dnsdiscovery", false);
  std::vector<std::shared_ptr<Client>> started;
  std::vector<std::shared_ptr<Client>> closing;
  {
    MutexLock lock(mu_);
    // Discovery was switched off: the monitor entries go. Resetting the pointer also makes a
    // lookup already under way fail the entry comparison in onLookup.
    if (dnsDiscovery_ && !dnsDiscovery) {
      for (auto& [target, entry] : clientsMap_) {
        if (entry.entry && dns_) dns_->Remove(entry.entry);
        entry.entry.reset();
      }
    }
    dnsDiscovery_ = dnsDiscovery;

    std::map<std::string, Target> next;
    std::vector<std::shared_ptr<dns::MonitorEntry>> added;
    // Takes back what this call has created so far: new clients and new monitor entries. It runs
    // with mu_ held, which closeClient allows because it uses a mutex of its own.
    auto fail = [&](const Error& error) -> Status {
      for (auto& client : started) closeClient(client);
      for (auto& entry : added) {
        if (dns_) dns_->Remove(entry);
      }
      return error;
    };
    for (const auto& target : targets) {
      // A target listed twice gets one client.
      if (next.count(target)) continue;
      std::weak_ptr<Clients> weak = weak_from_this();
      // Holds the set weakly, so the monitor does not keep it alive, and the target by value, as
      // the loop variable is gone when a lookup arrives. A callback on another thread waits in
      // onLookup for mu_, held here until the new map is installed, and so finds its entry there.
      auto callback = [weak, target](const std::shared_ptr<dns::MonitorEntry>& entry, const dns::IPList&,
                                     const dns::IPList& added, const dns::IPList&, const dns::IPList& removed) {
        if (auto self = weak.lock()) self->onLookup(target, entry, added, removed);
      };
      if (auto known = clientsMap_.find(target); known != clientsMap_.end()) {
        // Copied, not moved: clientsMap_ has to stay whole in case a later target fails.
        Target kept = known->second;
        // A known target has no entry when discovery was off until now, and gets one here. An
        // address literal has nothing to resolve.
        if (dnsDiscovery && !kept.entry && !IsIPLiteral(TargetHost(target))) {
          if (!dns_) return fail(Error("no DNS monitor for GRPC target " + target));
          auto entry = dns_->Add(target, callback);
          if (!entry) return fail(entry.error());
          kept.entry = *entry;
          added.push_back(*entry);
        }
        next.emplace(target, std::move(kept));
        continue;
      }
      if (dnsDiscovery && !IsIPLiteral(TargetHost(target))) {
        if (!dns_) return fail(Error("no DNS monitor for GRPC target " + target));
        auto entry = dns_->Add(target, callback);
        if (!entry) return fail(entry.error());
        added.push_back(*entry);
        // Starts without clients; onLookup adds one per address when the monitor reports them.
        next.emplace(target, Target{{}, *entry});
        continue;
      }
      auto client = Client::Create(ctx_, target, std::nullopt, credentials_);
      if (!client) return fail(client.error());
      LOGF(*logger_, "Adding %s as GRPC target", (*client)->Target().c_str());
      started.push_back(*client);
      next.emplace(target, Target{{*client}, nullptr});
    }
    // What remains of the old map and is not in next was dropped from the configuration. The
    // clients are only collected here and closed after the lock.
    for (auto& [target, entry] : clientsMap_) {
      if (next.count(target)) continue;
      LOGF(*logger_, "Deleting GRPC target %s", target.c_str());
      for (auto& client : entry.clients) closing.push_back(client);
      if (entry.entry && dns_) dns_->Remove(entry.entry);
    }
    clientsMap_ = std::move(next);
    rebuildListLocked();
  }
  for (auto& client : closing) closeClient(client);
  // Has to wait until mu_ is released, as startSelfCheck takes it. The map must be installed by
  // now too, because selfCheck gives up on a client that isCurrent does not find.
  for (auto& client : started) startSelfCheck(client);
  // Means that the configuration was loaded, not that peers are reachable; with DNS discovery
  // there may be no client yet.
  initialized_->Set();
  return Ok();
}

// Stores the prefix and registers for callbacks; no target is known when it returns.
// EtcdClientCreated later starts watchEtcd, which loads the list and sets initialized_.
Status Clients::loadEtcd(const config::Config& config) {
  if (!etcd_ || !etcd_->IsConfigured()) return Error("no etcd endpoints configured");
  auto prefix = config::GetStringOptionWithEnv(config, "grpc", "targetprefix");
  std::string targetPrefix = prefix.ok() ? std::string(TrimSpace(*prefix)) : std::string();
  if (targetPrefix.empty()) return Error("no GRPC target prefix configured");
  bool listen = false;
  {
    MutexLock lock(mu_);
    targetPrefix_ = targetPrefix;
    // True only for the first call, so a reload does not register the adapter again. The prefix is
    // stored before that, as watchEtcd reads it when it starts.
    listen = !std::exchange(listening_, true);
  }
  if (listen) etcd_->AddListener(adapter_);
  return Ok();
}

void Clients::onLookup(const std::string& target, const std::shared_ptr<dns::MonitorEntry>& entry,
                       const dns::IPList& added, const dns::IPList& removed) {
  std::vector<std::shared_ptr<Client>> closing;
  std::vector<std::shared_ptr<Client>> started;
  {
    MutexLock lock(mu_);
    auto it = clientsMap_.find(target);
    // The entry is compared as well as the target, since a target removed and added again has a
    // new one. After Close the map is empty, so a late lookup ends here, before the released
    // credentials are used.
    if (it == clientsMap_.end() || it->second.entry != entry) return;  // no longer monitored
    std::vector<std::shared_ptr<Client>> next;
    bool changed = false;
    for (auto& client : it->second.clients) {
      // A client without an address of its own was not made by a lookup and is kept.
      if (client->IP() && Contains(removed, *client->IP())) {
        LOGF(*logger_, "Removing connection to %s", client->Target().c_str());
        closing.push_back(client);
        changed = true;
      } else {
        next.push_back(client);
      }
    }
    for (const auto& ip : added) {
      auto client = Client::Create(ctx_, target, ip, credentials_);
      // A failing address is skipped, so the other addresses of the host still get their clients.
      if (!client) {
        LOGF(*logger_, "Error creating client to %s with IP %s: %s", target.c_str(), ip.to_string().c_str(),
             client.error().c_str());
        continue;
      }
      LOGF(*logger_, "Adding %s as GRPC target", (*client)->Target().c_str());
      next.push_back(*client);
      started.push_back(*client);
      changed = true;
    }
    if (changed) {
      it->second.clients = std::move(next);
      rebuildListLocked();
    }
  }
  for (auto& client : closing) closeClient(client);
  for (auto& client : started) startSelfCheck(client);
}

// The caller holds mu_ and has just changed clientsMap_; without this call GetClients would go on
// returning the old list. The gauge counts a client marked as this server too, since that one is
// filtered only in GetClients.
void Clients::rebuildListLocked() {
  clients_.clear();
  for (const auto& [target, entry] : clientsMap_) {
    clients_.insert(clients_.end(), entry.clients.begin(), entry.clients.end());
  }
  ClientsGauge().Set(static_cast<double>(clients_.size()));
}

std::vector<std::shared_ptr<Client>> Clients::GetClients() const {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<Client>> out;
  for (const auto& client : clients_) {
    // Tested on every call because selfCheck sets the mark some time after the client entered the
    // list, without a rebuild.
    if (!client->IsSelf()) out.push_back(client);
  }
  return out;
}

std::vector<BackendServerInfoGrpc> Clients::GetServerInfoGrpc() const {
  // Works on a copy, so the channel states are queried without holding mu_.
  std::vector<std::shared_ptr<Client>> clients = GetClients();
  std::vector<BackendServerInfoGrpc> out;
  for (const auto& client : clients) {
    BackendServerInfoGrpc info;
    info.target = client->RawTarget();
    if (client->IP()) info.ip = client->IP()->to_string();
    info.connected = client->IsConnected();
    // The stored version comes from an earlier answer, and the peer may since have been replaced
    // by another version, so it is reported only while connected.
    if (info.connected) info.version = client->Version();
    out.push_back(std::move(info));
  }
  return out;
}

// Waits for two things at once: waiter is a child of the caller's context and is also cancelled by
// the event, so it ends with whichever comes first. The local copy of the event means that nothing
// after the suspension needs this object.
asio::awaitable<Status> Clients::WaitForInitialized(Context ctx) {
  auto done = initialized_;
  if (done->IsSet()) co_return Ok();
  auto waiter = ctx.WithCancel();
  auto id = done->OnSet([waiter] { waiter.Cancel(); });
  co_await waiter.Wait();
  // Unregisters the callback, which would otherwise stay with the event when the caller gave up.
  done->Remove(id);
  // The event is asked first, so a wait that saw both the event and the end of the context counts
  // as a success. If neither holds, the wait itself was interrupted, and that is reported as
  // cancelled.
  if (!done->IsSet()) {
    if (auto err = ctx.Err()) co_return *err;
    co_return Error("context canceled", kErrCanceled);
  }
  co_return Ok();
}

// Returns once no self check is running. Checks started during the wait count too: with two
// running and a third started, the waiter wakes after all three have ended.
asio::awaitable<void> Clients::WaitForSelfCheck() {
  std::shared_ptr<OneShotEvent> waiter;
  {
    MutexLock lock(mu_);
    if (selfChecks_ == 0) co_return;
    waiter = std::make_shared<OneShotEvent>();
    // Registered under the same lock as the test of the counter; otherwise the last check could
    // end in between and the waiter would never be woken.
    selfCheckWaiters_.push_back(waiter);
  }
  co_await waiter->Wait();
}

void Clients::selfCheckEnded() {
  std::vector<std::shared_ptr<OneShotEvent>> waiters;
  {
    MutexLock lock(mu_);
    // Only the check that brings the counter to 0 takes the waiters, and it wakes them after
    // unlocking, so that a resumed waiter can take mu_.
    if (--selfChecks_ == 0) waiters.swap(selfCheckWaiters_);
  }
  for (auto& waiter : waiters) waiter->Set();
}

void Clients::startSelfCheck(const std::shared_ptr<Client>& client) {
  {
    MutexLock lock(mu_);
    // Counted before the task is spawned, since it may run and end before Spawn returns, and the
    // counter would then drop below its true value.
    ++selfChecks_;
  }
  // A refused task never runs its body and so never reports its end; without this call the counter
  // would stay up and WaitForSelfCheck would hang.
  if (!tasks_->Spawn(executor_, selfCheck(shared_from_this(), client))) selfCheckEnded();
}

// Compares the client object and not just its target, so a check for a replaced client stops even
// if the target was added again.
bool Clients::isCurrent(const std::shared_ptr<Client>& client) const {
  MutexLock lock(mu_);
  auto it = clientsMap_.find(client->RawTarget());
  if (it == clientsMap_.end()) return false;
  return std::find(it->second.clients.begin(), it->second.clients.end(), client) != it->second.clients.end();
}

// Asks the peer for its server id until it gets one answer, stores the version and finds out
// whether the target is this server. It ends early when the set closes or the client is no longer
// part of it.
asio::awaitable<void> Clients::selfCheck(std::shared_ptr<Clients> self, std::shared_ptr<Client> client) {
  // However the check ends (also cancelled), its waiters learn of it; self
  // outlives this.
  struct Ended {
    Clients* clients;
    ~Ended() { clients->selfCheckEnded(); }
  } ended{self.get()};
  async::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(8));
  while (!ctx_.Done() && isCurrent(client)) {
    // Limits one attempt, because a call to a peer that is down waits for the connection to become
    // ready. An attempt that times out is retried.
    auto ctx = ctx_.WithTimeout(co_await asio::this_coro::executor, options_.selfCheckTimeout);
    auto reply = co_await client->GetServerId(ctx);
    if (reply) {
      client->SetVersion(reply->version);
      if (reply->serverId == options_.serverId) {
        LOGF(*logger_, "GRPC target %s is this server, removing", client->Target().c_str());
        // Closes the connection but leaves the client in clientsMap_, so a reload with the same
        // target finds it there and does not connect to this server again. Marking it makes
        // GetClients skip it.
        closeClient(client);
        client->SetSelf(true);
      } else if (reply->version == version_) {
        LOGF(*logger_, "Checked GRPC server id of %s running version %s", client->Target().c_str(),
             reply->version.c_str());
      } else {
        LOGF(*logger_, "WARNING: Node %s is running different version %s than local node (%s)",
             client->Target().c_str(), reply->version.c_str(), version_.c_str());
      }
      co_return;
    }
    // A removed client returns kErrCanceled through its closed context or ClosedError, and
    // retrying it would be pointless. Other errors, timeouts included, go on to the backoff.
    if (ctx_.Done() || reply.error().Is(kErrCanceled)) co_return;
    LOGF(*logger_, "Error checking GRPC server id of %s, retrying in %s: %s", client->Target().c_str(),
         FormatDuration(backoff.NextWait()).c_str(), reply.error().c_str());
    // Waits 1 s at first and at most 8 s later on. The loop condition then checks again whether
    // the client is still wanted.
    co_await backoff.Wait(ctx_);
  }
}

// Replaces the credentials and then applies the configuration. If the new credentials cannot be
// created, nothing changes and the old ones stay in use.
asio::awaitable<void> Clients::Reload(config::Config config) {
  auto self = shared_from_this();
  auto executor = executor_;
  auto logger = logger_;
  // Creating the credentials may block, so it runs on the pool. The lambda captures copies of what
  // it needs and does not touch the set from that thread.
  auto created = co_await async::BlockingPool::Default().Run([executor, logger, files = ReadClientTlsFiles(config)]() noexcept {
    return ClientCredentials::Create(executor, logger, files);
  });
  if (!created) {
    LOGF(*logger_, "Could not reload RPC clients: %s", created.error().c_str());
    co_return;
  }
  // Close may have run during the wait. It has already released the credentials it knew of, so the
  // new ones must be closed here.
  if (closed_.load()) {
    (*created)->Close();
    co_return;
  }
  std::shared_ptr<ClientCredentials> old;
  {
    MutexLock lock(mu_);
    // Swapped before the old ones are closed, so a client created meanwhile by a lookup or an etcd
    // update gets credentials that are still open.
    old = std::exchange(credentials_, *created);
  }
  if (old) old->Close();
  if (auto status = load(config); !status.ok()) {
    LOGF(*logger_, "Could not reload RPC clients: %s", status.error().c_str());
  }
}

void Clients::Close() {
  // Only the first call goes on. The flag is set before mu_ is taken, and EtcdKeyUpdated tests it
  // under mu_: an update either finishes first and its client is collected below, or sees the flag
  // and adds nothing.
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<Client>> closing;
  std::shared_ptr<ClientCredentials> credentials;
  bool listening = false;
  {
    MutexLock lock(mu_);
    for (auto& [target, entry] : clientsMap_) {
      closing.insert(closing.end(), entry.clients.begin(), entry.clients.end());
      if (entry.entry && dns_) dns_->Remove(entry.entry);
    }
    clientsMap_.clear();
    clients_.clear();
    targetInformation_.clear();
    dnsDiscovery_ = false;
    listening = std::exchange(listening_, false);
    // The clients, the listener and the credentials are taken out under the lock and ended after
    // it; calling into them with mu_ held could deadlock if one calls back into the set.
    credentials = std::move(credentials_);
  }
  for (auto& client : closing) closeClient(client);
  if (listening && etcd_) etcd_->RemoveListener(adapter_);
  if (credentials) credentials->Close();
  // Ends the self checks and the etcd watch, which test or wait on this context.
  ctx_.Cancel();
  tasks_->Stop();
}

// A closed client can still have streams on their way back from gRPC, so its task group is kept
// for Wait after the client itself is dropped.
void Clients::closeClient(const std::shared_ptr<Client>& client) {
  client->Close();
  MutexLock lock(closedMu_);
  // Drops the groups that have ended, so the list does not grow with each target that comes and
  // goes.
  std::erase_if(closedGroups_, [](const auto& group) { return group->Size() == 0; });
  closedGroups_.push_back(client->Tasks());
}

// Meant to follow Close, which makes the tasks end. The set's own tasks are awaited first because
// a self check can close a client and so add a group; only then is the list of groups complete. It
// is copied so that no lock is held while waiting.
asio::awaitable<void> Clients::Wait() {
  auto tasks = tasks_;
  co_await tasks->Wait();
  std::vector<std::shared_ptr<async::TaskGroup>> closed;
  {
    MutexLock lock(closedMu_);
    closed = closedGroups_;
  }
  for (const auto& group : closed) co_await group->Wait();
}

// --------------------------------------------------------------------------
// Targets from etcd.

void Clients::EtcdClientCreated(etcd::Client&) {
  // The exchange lets just one watch task start, however often etcd reports its client as created.
  if (closed_.load() || etcdStarted_.exchange(true)) return;
  tasks_->SpawnMember(executor_, shared_from_this(), &Clients::watchEtcd);
}

// Loads the current targets and then follows changes. Failed loads are repeated with a backoff
// until one succeeds or the set closes; the watch is started once.
asio::awaitable<void> Clients::watchEtcd() {
  std::string prefix;
  {
    MutexLock lock(mu_);
    prefix = targetPrefix_;
  }
  if (auto status = co_await etcd_->WaitForConnection(ctx_); !status.ok()) co_return;
  async::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(8));
  while (!ctx_.Done()) {
    // Gives each attempt 1 s, so that an etcd server that does not answer leads to a retry instead
    // of blocking the task.
    auto getCtx = ctx_.WithTimeout(executor_, std::chrono::seconds(1));
    etcd::GetOptions options;
    options.prefix = true;
    auto response = co_await etcd_->Get(getCtx, prefix, options);
    if (!response) {
      if (ctx_.Done()) co_return;
      std::string wait = FormatDuration(backoff.NextWait());
      if (response.error().Is(kErrDeadlineExceeded)) {
        LOGF(*logger_, "Timeout getting initial list of GRPC targets, retry in %s", wait.c_str());
      } else {
        LOGF(*logger_, "Could not get initial list of GRPC targets, retry in %s: %s", wait.c_str(),
             response.error().c_str());
      }
      co_await backoff.Wait(ctx_);
      continue;
    }
    // The initial keys go through the same handler as later updates, so both are validated and
    // deduplicated alike.
    for (const auto& kv : response->kvs) EtcdKeyUpdated(*etcd_, kv.key, kv.value);
    // Set only now, so that WaitForInitialized returns after the clients of the initial list were
    // created.
    initialized_->Set();
    etcd::WatchOptions watchOptions;
    watchOptions.prefix = true;
    // The list shows the state as of its revision, so the watch begins one later: after a list at
    // revision 41 it starts at 42. Starting later could miss a change, and starting at 41 could
    // deliver one again.
    co_await etcd_->KeepWatching(ctx_, prefix, response->revision + 1, adapter_, watchOptions);
    co_return;
  }
}

// Nothing to do: the initial list was read before the watch began.
void Clients::EtcdWatchCreated(etcd::Client&, const std::string&) {}

// Makes the announced address a target. If a key changes from a:9090 to b:9090, the client of a is
// closed and one for b is created and checked. A value that does not decode or is not valid is
// logged and leaves the key's current target in place.
void Clients::EtcdKeyUpdated(etcd::Client&, const std::string& key, const std::string& value) {
  auto info = DecodeTargetInformation(value);
  if (!info) {
    LOGF(*logger_, "Could not decode GRPC target %s=%s: %s", key.c_str(), value.c_str(), info.error().c_str());
    return;
  }
  if (auto status = info->CheckValid(); !status.ok()) {
    LOGF(*logger_, "Received invalid GRPC target %s=%s: %s", key.c_str(), value.c_str(), status.error().c_str());
    return;
  }
  std::vector<std::shared_ptr<Client>> closing;
  std::shared_ptr<Client> started;
  {
    MutexLock lock(mu_);
    // Tested under mu_ because Close empties the map and takes the credentials under the same
    // lock; a client added after that would never be closed.
    if (closed_.load()) return;
    if (auto prev = targetInformation_.find(key); prev != targetInformation_.end() && prev->second != info->address) {
      // The key now announces another address: its old one goes first.
      if (auto old = clientsMap_.find(prev->second); old != clientsMap_.end()) {
        for (auto& client : old->second.clients) {
          LOGF(*logger_, "Removing connection to %s (from %s)", client->Target().c_str(), key.c_str());
          closing.push_back(client);
        }
        clientsMap_.erase(old);
      }
      targetInformation_.erase(prev);
      rebuildListLocked();
    }
    // An unchanged value announced again also ends here, so the running client and its connection
    // stay.
    if (clientsMap_.count(info->address)) {
      LOGF(*logger_, "GRPC target %s already exists, ignoring %s", info->address.c_str(), key.c_str());
    } else {
      auto client = Client::Create(ctx_, info->address, std::nullopt, credentials_);
      if (!client) {
        LOGF(*logger_, "Could not create GRPC client for target %s: %s", info->address.c_str(),
             client.error().c_str());
      } else {
        LOGF(*logger_, "Adding %s as GRPC target", (*client)->Target().c_str());
        clientsMap_[info->address] = Target{{*client}, nullptr};
        // Recorded only once the client exists. A key whose client could not be created stays
        // unknown, and its next update tries again.
        targetInformation_[key] = info->address;
        started = *client;
        rebuildListLocked();
      }
    }
  }
  for (auto& client : closing) closeClient(client);
  if (started) startSelfCheck(started);
}

// Removes the target that was recorded for the key. A key that was ignored because its address
// already existed has no record, so its deletion changes nothing.
void Clients::EtcdKeyDeleted(etcd::Client&, const std::string& key) {
  std::vector<std::shared_ptr<Client>> closing;
  {
    MutexLock lock(mu_);
    auto info = targetInformation_.find(key);
    if (info == targetInformation_.end()) {
      LOGF(*logger_, "No connection found for %s, ignoring", key.c_str());
      return;
    }
    if (auto entry = clientsMap_.find(info->second); entry != clientsMap_.end()) {
      for (auto& client : entry->second.clients) {
        LOGF(*logger_, "Removing connection to %s (from %s)", client->Target().c_str(), key.c_str());
        closing.push_back(client);
      }
      clientsMap_.erase(entry);
    }
    // Comes after the lookup in clientsMap_, which uses the address stored in this record.
    targetInformation_.erase(info);
    rebuildListLocked();
  }
  for (auto& client : closing) closeClient(client);
}

}  // namespace signaling::grpc
