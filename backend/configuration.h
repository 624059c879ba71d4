#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/url/url.hpp>

#include "backend/storage.h"

namespace signaling::backend {

// BackendConfiguration finds the backend of a URL in its store.
class BackendConfiguration {
 public:
  // Picks the store by "backendtype"; fails with "unknown backend type: %s"
  // or the etcd store's configuration errors. Without stats the gauge
  // "signaling_backend_current" is used. The executor runs the etcd store's
  // background task; ctx is the owner's (the store derives its own from it).
  static Result<std::shared_ptr<BackendConfiguration>> Create(boost::asio::any_io_executor executor,
                                                              const Context& ctx,
                                                              const config::Config& config,
                                                              std::shared_ptr<etcd::Client> etcdClient,
                                                              std::shared_ptr<BackendStorageStats> stats = nullptr);
  explicit BackendConfiguration(std::shared_ptr<BackendStorage> storage) : storage_(std::move(storage)) {}

  void Close() { storage_->Close(); }
  void Reload(const config::Config& config) { storage_->Reload(config); }
  BackendPtr GetCompatBackend() { return storage_->GetCompatBackend(); }
  // GetBackend canonicalises url in place, then asks the store.
  BackendPtr GetBackend(boost::urls::url& url);
  // Parses text first; an unparsable URL finds none.
  BackendPtr GetBackend(std::string_view url);
  std::vector<BackendPtr> GetBackends() { return storage_->GetBackends(); }
  bool IsUrlAllowed(std::string_view url);
  std::string GetSecret(std::string_view url);

  BackendStorage& Storage() { return *storage_; }
  const std::shared_ptr<BackendStorage>& StoragePtr() const { return storage_; }

 private:
  std::shared_ptr<BackendStorage> storage_;
};

// ParseUrl parses an absolute URL.
Result<boost::urls::url> ParseUrl(std::string_view text);

}  // namespace signaling::backend
