/*
 * Keeps the host map of backends in step with the keys under one etcd prefix. Create registers an
 * adapter with the client, whose first client-created callback starts run(). That task waits for
 * the connection, loads the existing keys and then watches from the next revision. Loaded keys and
 * watched changes both go through EtcdKeyUpdated, so they share one validation path. The host map,
 * the accepted record of each key and the start-up failure are guarded by mu_, while the one-shot
 * event releases whoever waits for the first list.
 */
#include <mutex>

#include "async/backoff.h"
#include "backend/metrics.h"
#include "backend/storage.h"
#include "internal/strings.h"

namespace signaling::backend {

// Adapter forwards the etcd client's callbacks to a store that may already
// be gone.
class BackendStorageEtcd::Adapter : public etcd::ClientListener, public etcd::ClientWatcher {
 public:
  explicit Adapter(std::weak_ptr<BackendStorageEtcd> store) : store_(std::move(store)) {}
  void EtcdClientCreated(etcd::Client& client) override {
    // The locked pointer keeps the store alive for the length of the call; once the store is gone
    // the event is dropped.
    if (auto s = store_.lock()) s->EtcdClientCreated(client);
  }
  void EtcdWatchCreated(etcd::Client&, const std::string&) override {}
  void EtcdKeyUpdated(etcd::Client&, const std::string& key, const std::string& value, const std::string&) override {
    if (auto s = store_.lock()) s->EtcdKeyUpdated(key, value);
  }
  void EtcdKeyDeleted(etcd::Client&, const std::string& key, const std::string&) override {
    if (auto s = store_.lock()) s->EtcdKeyDeleted(key);
  }

 private:
  // Weak because the store owns the adapter through adapter_; a strong pointer back would form a
  // cycle and neither would be freed.
  std::weak_ptr<BackendStorageEtcd> store_;
};

// ctx_ is a cancellable child of the owner's context, so cancelling it here leaves the owner
// running. The base class is initialised first, which is why logger_ can already be used for the
// task group.
BackendStorageEtcd::BackendStorageEtcd(boost::asio::any_io_executor executor, const Context& ctx,
                                       std::shared_ptr<etcd::Client> client, std::string prefix,
                                       std::shared_ptr<BackendStorageStats> stats)
    : BackendStorageCommon(ctx.LoggerPtr(), std::move(stats)),
      executor_(std::move(executor)),
      client_(std::move(client)),
      prefix_(std::move(prefix)),
      ctx_(ctx.WithCancel()),
      tasks_(async::TaskGroup::Create(logger_, "etcd backend storage")) {}

BackendStorageEtcd::~BackendStorageEtcd() {
  ctx_.Cancel();
  tasks_->Stop();
}

Result<std::shared_ptr<BackendStorageEtcd>> BackendStorageEtcd::Create(boost::asio::any_io_executor executor,
                                                                       const Context& ctx,
                                                                       const config::Config& config,
                                                                       std::shared_ptr<etcd::Client> client,
                                                                       std::shared_ptr<BackendStorageStats> stats) {
  if (!client || !client->IsConfigured()) return Error("no etcd endpoints configured");
  std::string prefix = config.GetStringOr("backend", "backendprefix", "");
  if (prefix.empty()) return Error("no backend prefix configured");
  // The constructor is private, so std::make_shared cannot reach it. The adapter needs a weak
  // pointer to the store and so can only be made once a shared_ptr owns it; it is set before
  // registration because run() and Close use it.
  std::shared_ptr<BackendStorageEtcd> store(
      new BackendStorageEtcd(std::move(executor), ctx, client, std::move(prefix), std::move(stats)));
  store->adapter_ = std::make_shared<Adapter>(store);
  client->AddListener(store->adapter_);
  return store;
}

void BackendStorageEtcd::Close() {
  // The exchange makes the second and later calls do nothing, even when two threads close at once.
  if (closed_.exchange(true)) return;
  ctx_.Cancel();
  tasks_->Stop();
  client_->RemoveListener(adapter_);
  // Without a started task there is no run() to set the event on its way out, so waiters are
  // released here.
  if (!started_.load()) markInitialized();
}

boost::asio::awaitable<Status> BackendStorageEtcd::WaitForInitialized(Context ctx) {
  auto done = initialized_;
  if (done->IsSet()) {
    std::shared_lock lock(mu_);
    if (failure_) co_return *failure_;
    co_return Ok();
  }
  // Wake up when either the store is initialised or the caller's context ends.
  auto waiter = ctx.WithCancel();
  auto id = done->OnSet([waiter] { waiter.Cancel(); });
  co_await waiter.Wait();
  done->Remove(id);
  // The wait ends through the event or through the caller's context. If the event is not set it
  // was the context, so its error exists; if both happened, the store's result wins.
  if (!done->IsSet()) co_return *ctx.Err();
  std::shared_lock lock(mu_);
  if (failure_) co_return *failure_;
  co_return Ok();
}

void BackendStorageEtcd::EtcdClientCreated(etcd::Client&) {
  if (closed_.load()) {
    markInitialized();
    return;
  }
  // Only the first callback starts the task; a repeated one must not start a second watch.
  if (started_.exchange(true)) return;
  // Refused once the store is closing: nobody waits for a list any more.
  if (!tasks_->SpawnMember(executor_, shared_from_this(), &BackendStorageEtcd::run)) markInitialized();
}

boost::asio::awaitable<void> BackendStorageEtcd::run() {
  log::Logger& log = *logger_;
  // However the task ends (its group stopped, an error), whoever waits for
  // the initial list learns of it.
  struct Initialized {
    // Declared first in the coroutine, so it is destroyed last: the event is set after the lock
    // below is released, and a woken waiter finds failure_ already written.
    BackendStorageEtcd* store;
    ~Initialized() { store->markInitialized(); }
  } initialized{this};
  auto st = co_await client_->WaitForConnection(ctx_);
  if (!st) {
    // Ending through the store's own context is a normal close, so no failure is recorded and
    // waiters get Ok.
    if (ctx_.Done()) co_return;
    // The client gave up (it was closed): the store can never work. The
    // program learns it from WaitForInitialized and ends.
    LOGF(log, "Error waiting for etcd connection: %s", st.error().c_str());
    std::unique_lock lock(mu_);
    failure_ = Error::Wrap("Error waiting for etcd connection: ", st.error());
    co_return;
  }
  async::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(8));
  while (!ctx_.Done()) {
    // Each attempt gets one second, but as a child of ctx_ it also ends at once when the store
    // closes. The check of ctx_ after an error tells these two cases apart.
    auto getCtx = ctx_.WithTimeout(executor_, std::chrono::seconds(1));
    etcd::GetOptions options;
    options.prefix = true;
    auto response = co_await client_->Get(getCtx, prefix_, options);
    if (!response) {
      if (ctx_.Done()) break;
      std::string wait = FormatDuration(backoff.NextWait());
      if (response.error().Is(kErrDeadlineExceeded)) {
        LOGF(log, "Timeout getting initial list of backends, retry in %s", wait.c_str());
      } else {
        LOGF(log, "Could not get initial list of backends, retry in %s: %s", wait.c_str(), response.error().c_str());
      }
      co_await backoff.Wait(ctx_);
      continue;
    }
    // A record that is rejected here is logged and skipped; it does not hold back the rest of the
    // list.
    for (const auto& kv : response->kvs) EtcdKeyUpdated(kv.key, kv.value);
    markInitialized();
    // Continues right behind the list: if it was read at revision 41, the watch starts at 42, so
    // changes made in between are neither lost nor applied twice.
    int64_t nextRevision = response->revision + 1;
    backoff.Reset();
    etcd::WatchOptions watchOptions;
    watchOptions.prefix = true;
    while (!ctx_.Done()) {
      auto result = co_await client_->Watch(ctx_, prefix_, nextRevision, adapter_, watchOptions);
      if (ctx_.Done()) break;
      std::string wait = FormatDuration(backoff.NextWait());
      if (!result.status) {
        LOGF(log, "Error processing watch for %s (%s), retry in %s", prefix_.c_str(), result.status.error().c_str(),
             wait.c_str());
        // Only moves forward, so events already delivered are not asked for again: a watch from 42
        // that fails with 45 as its next revision resumes at 45.
        if (result.nextRevision > nextRevision) nextRevision = result.nextRevision;
        co_await backoff.Wait(ctx_);
      } else if (result.nextRevision == nextRevision) {
        // No progress was made, so wait before the next try; otherwise a watch that keeps ending
        // at once would spin.
        LOGF(log, "Processing watch for %s interrupted, retry in %s", prefix_.c_str(), wait.c_str());
        co_await backoff.Wait(ctx_);
      } else {
        // The watch advanced before it ended, so it restarts without a delay.
        backoff.Reset();
        nextRevision = result.nextRevision;
      }
    }
    // The watch loop is left only when ctx_ is done, so the list is not loaded a second time.
    break;
  }
}

// The caller holds mu_ exclusively and must not keep a reference to the host's list, since an
// emptied list is erased. A host that is not found is normal: for a record with two URLs on one
// host, the first call removes the entry and may remove the host.
void BackendStorageEtcd::removeIdFromHostLocked(const std::string& host, const std::string& id) {
  auto it = backends_.find(host);
  if (it == backends_.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const BackendPtr& b) { return b->Id() == id; }),
             list.end());
  if (list.empty()) backends_.erase(it);
}

void BackendStorageEtcd::EtcdKeyUpdated(const std::string& key, const std::string& value) {
  log::Logger& log = *logger_;
  BackendInformationEtcd info;
  // Decoding and validation run before the lock and before any change, so a bad update leaves the
  // key's previous backend in service.
  if (auto st = api::DecodeJson(std::string_view(value), info); !st) {
    LOGF(log, "Could not decode backend information %s: %s", value.c_str(), st.error().c_str());
    return;
  }
  if (auto st = info.CheckValid(); !st) {
    LOGF(log, "Received invalid backend information %s: %s", value.c_str(), st.error().c_str());
    return;
  }
  // The etcd key becomes the backend's id, which the searches by Id() below rely on.
  BackendPtr backend = NewBackendFromEtcd(key, info);
  std::unique_lock lock(mu_);
  bool known = false;
  if (auto prev = keyInfos_.find(key); prev != keyInfos_.end()) {
    known = true;
    // Hosts that the updated record no longer names must not keep serving
    // the old backend.
    for (const auto& old : prev->second.parsedUrls) {
      std::string host = HostOf(old);
      bool still = std::any_of(info.parsedUrls.begin(), info.parsedUrls.end(),
                               [&](const boost::urls::url& u) { return HostOf(u) == host; });
      if (!still) removeIdFromHostLocked(host, key);
    }
  }
  for (const auto& u : info.parsedUrls) {
    auto& list = backends_[HostOf(u)];
    // Matching by id keeps one entry per key and host, even when several URLs of a record share
    // the host. Replacing in place also keeps the entry's position in the ordered list.
    auto it = std::find_if(list.begin(), list.end(), [&](const BackendPtr& b) { return b->Id() == key; });
    if (it != list.end()) {
      *it = backend;
      LOGF(log, "Updated backend %s (from %s)", std::string(u.buffer()).c_str(), key.c_str());
    } else {
      list.push_back(backend);
      LOGF(log, "Added backend %s (from %s)", std::string(u.buffer()).c_str(), key.c_str());
    }
  }
  // Moved last because the loop above still reads info. The stored record tells the next update or
  // deletion which hosts to clear.
  keyInfos_[key] = std::move(info);
  backend->UpdateStats();
  // Counts keys, not URLs: a record with three URLs adds one, and an update of a known key adds
  // nothing.
  if (!known) stats_->IncBackends();
}

void BackendStorageEtcd::EtcdKeyDeleted(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = keyInfos_.find(key);
  // A key whose values were all rejected has no record, so its deletion must not lower the count.
  if (it == keyInfos_.end()) return;
  BackendInformationEtcd info = std::move(it->second);
  keyInfos_.erase(it);
  for (const auto& u : info.parsedUrls) {
    removeIdFromHostLocked(HostOf(u), key);
    LOGF(*logger_, "Removing backend %s (from %s)", std::string(u.buffer()).c_str(), key.c_str());
  }
  Metrics().sessionLimit->DeleteLabelValues(key);
  stats_->DecBackends();
}

}  // namespace signaling::backend
