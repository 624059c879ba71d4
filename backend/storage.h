#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "backend/backend.h"
#include "async/task_group.h"
#include "config/config.h"
#include "etcd/etcd_client.h"
#include "internal/context.h"
#include "internal/event.h"
#include "log/log.h"

namespace signaling::backend {

// BackendStorageStats receives the changes of the number of configured
// backends; the default one drives the gauge "signaling_backend_current".
class BackendStorageStats {
 public:
  virtual ~BackendStorageStats() = default;
  virtual void AddBackends(int n) = 0;
  virtual void RemoveBackends(int n) = 0;
  virtual void IncBackends() = 0;
  virtual void DecBackends() = 0;
};

std::shared_ptr<BackendStorageStats> DefaultBackendStorageStats();

// BackendStorage is a store of backends (static or etcd).
class BackendStorage {
 public:
  virtual ~BackendStorage() = default;
  virtual void Close() = 0;
  // GetBackend expects an already canonicalised URL.
  virtual BackendPtr GetBackend(const boost::urls::url_view& url) = 0;
  // All backends sorted by id, each id once.
  virtual std::vector<BackendPtr> GetBackends() = 0;
  virtual BackendPtr GetCompatBackend() = 0;
  virtual void Reload(const config::Config& config) = 0;
  // WaitForInitialized completes when the store has its first list of
  // backends (or was closed), or fails with the context's error or with the
  // store's fatal start-up failure, which the program reports and exits on.
  virtual boost::asio::awaitable<Status> WaitForInitialized(Context ctx) = 0;
};

// HostOf is the host map key of a URL: its host with the port, if any.
std::string HostOf(const boost::urls::url_view& url);

// The part shared by both stores: the host map and its lookup.
class BackendStorageCommon : public BackendStorage {
 public:
  BackendPtr GetBackend(const boost::urls::url_view& url) override;
  std::vector<BackendPtr> GetBackends() override;

 protected:
  explicit BackendStorageCommon(std::shared_ptr<log::Logger> logger, std::shared_ptr<BackendStorageStats> stats)
      : logger_(std::move(logger)), stats_(stats ? std::move(stats) : DefaultBackendStorageStats()) {}
  BackendPtr getBackendLocked(const boost::urls::url_view& url) const;

  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<BackendStorageStats> stats_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<BackendPtr>> backends_;  // host -> ordered list
};

// The static store, built from the configuration file.
class BackendStorageStatic : public BackendStorageCommon {
 public:
  BackendStorageStatic(std::shared_ptr<log::Logger> logger, const config::Config& config,
                       std::shared_ptr<BackendStorageStats> stats = nullptr);

  void Close() override {}
  BackendPtr GetBackend(const boost::urls::url_view& url) override;
  BackendPtr GetCompatBackend() override;
  void Reload(const config::Config& config) override;
  // The static list is complete from the start.
  boost::asio::awaitable<Status> WaitForInitialized(Context ctx) override;

 private:
  struct Handled {
    bool removed = false;
    bool updated = false;
    bool added = false;
  };
  using HandledMap = std::map<std::string, Handled>;
  void removeHostLocked(const std::string& host, HandledMap& handled);
  void upsertHostLocked(const std::string& host, std::vector<BackendPtr> backends, HandledMap& handled);
  void dropUnlistedLocked();

  bool allowAll_ = false;
  BackendPtr compat_;
  std::map<std::string, BackendPtr> byId_;
};

// The store that follows a key prefix in etcd.
class BackendStorageEtcd : public BackendStorageCommon, public std::enable_shared_from_this<BackendStorageEtcd> {
 public:
  // Create fails with "no etcd endpoints configured" or "no backend prefix
  // configured"; it registers the store as a listener of the client. The
  // store's context (and its logger) derives from ctx, its owner's: when
  // that ends, so does the store's task.
  static Result<std::shared_ptr<BackendStorageEtcd>> Create(boost::asio::any_io_executor executor,
                                                            const Context& ctx, const config::Config& config,
                                                            std::shared_ptr<etcd::Client> client,
                                                            std::shared_ptr<BackendStorageStats> stats = nullptr);
  ~BackendStorageEtcd() override;

  // Close cancels the background task and unregisters from the client; the
  // task ends on its own shortly after (Tasks().Wait() sees it end).
  void Close() override;
  BackendPtr GetCompatBackend() override { return nullptr; }
  void Reload(const config::Config&) override {}

  // WaitForInitialized completes when the initial list has been loaded (or
  // the store was closed), or fails with the context's error, or with the
  // error that ended the store's start: "Error waiting for etcd connection:
  // ..." when the client gave up before it connected.
  boost::asio::awaitable<Status> WaitForInitialized(Context ctx) override;

  // The group that runs the store's background task.
  async::TaskGroup& Tasks() { return *tasks_; }

  // Events of the etcd client (public for the listener adapter and tests).
  void EtcdClientCreated(etcd::Client& client);
  void EtcdKeyUpdated(const std::string& key, const std::string& value);
  void EtcdKeyDeleted(const std::string& key);

 private:
  class Adapter;
  BackendStorageEtcd(boost::asio::any_io_executor executor, const Context& ctx,
                     std::shared_ptr<etcd::Client> client, std::string prefix,
                     std::shared_ptr<BackendStorageStats> stats);
  boost::asio::awaitable<void> run();
  void markInitialized() { initialized_->Set(); }
  void removeIdFromHostLocked(const std::string& host, const std::string& id);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<etcd::Client> client_;
  std::string prefix_;
  Context ctx_;
  std::shared_ptr<async::TaskGroup> tasks_;
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<OneShotEvent> initialized_ = std::make_shared<OneShotEvent>();
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::map<std::string, BackendInformationEtcd> keyInfos_;  // under mu_
  std::optional<Error> failure_;                            // under mu_
};

// NewBackendStorage picks the store by "backendtype" ("static" or "etcd");
// anything else fails with "unknown backend type: %s".
// ctx is the owner's; it carries the logger.
Result<std::shared_ptr<BackendStorage>> NewBackendStorage(boost::asio::any_io_executor executor,
                                                          const Context& ctx,
                                                          const config::Config& config,
                                                          std::shared_ptr<etcd::Client> etcdClient,
                                                          std::shared_ptr<BackendStorageStats> stats = nullptr);


}  // namespace signaling::backend
