#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "api/json.h"
#include "backend/api.h"
#include "backend/capabilities.h"
#include "backend/configuration.h"
#include "backend/errors.h"
#include "backend/http_client.h"
#include "config/config.h"
#include "etcd/etcd_client.h"
#include "pool/buffer_pool.h"

namespace signaling::backend {

// Path of the signaling endpoint below a backend's base URL.
inline constexpr std::string_view kBackendSignalingPath = "ocs/v2.php/apps/parlix/api/v1/signaling/backend";

// IsOcsRequest: the URL's path contains "/ocs/v2.php" or "/ocs/v1.php".
bool IsOcsRequest(const boost::urls::url_view& url);

// BackendClient sends signed JSON requests to backends.
class BackendClient {
 public:
  using FeaturesFunc = std::function<std::vector<std::string>()>;

  // Create reads "skipverify" of section "backend" and builds the
  // configuration, the HTTP transport and pool and the capabilities cache.
  // A non-positive per-host count fails with "can't create empty pool".
  // extra carries transport settings for tests (CA file). ctx is the
  // owner's: its logger is used, and the backend store derives from it.
  static Result<std::shared_ptr<BackendClient>> Create(boost::asio::any_io_executor executor, const Context& ctx,
                                                       const config::Config& config, int maxConcurrentRequestsPerHost,
                                                       std::string version, std::shared_ptr<etcd::Client> etcdClient,
                                                       TransportOptions extra = {});

  void Close() { backends_->Close(); }
  void Reload(const config::Config& config) { backends_->Reload(config); }
  BackendPtr GetCompatBackend() { return backends_->GetCompatBackend(); }
  BackendPtr GetBackend(boost::urls::url& url) { return backends_->GetBackend(url); }
  BackendPtr GetBackend(std::string_view url) { return backends_->GetBackend(url); }
  std::vector<BackendPtr> GetBackends() { return backends_->GetBackends(); }
  bool IsUrlAllowed(std::string_view url) { return backends_->IsUrlAllowed(url); }

  boost::asio::awaitable<bool> HasCapabilityFeature(Context ctx, boost::urls::url_view url, std::string feature) {
    return capabilities_->HasCapabilityFeature(std::move(ctx), url, std::move(feature));
  }
  boost::asio::awaitable<ConfigValue<std::string>> GetStringConfig(Context ctx, boost::urls::url_view url,
                                                                   std::string group, std::string key) {
    return capabilities_->GetStringConfig(std::move(ctx), url, std::move(group), std::move(key));
  }
  boost::asio::awaitable<ConfigValue<int64_t>> GetIntegerConfig(Context ctx, boost::urls::url_view url,
                                                                std::string group, std::string key) {
    return capabilities_->GetIntegerConfig(std::move(ctx), url, std::move(group), std::move(key));
  }
  void InvalidateCapabilities(boost::urls::url_view url) { capabilities_->InvalidateCapabilities(url); }

  // SetFeaturesFunc installs the features announced in each request; an
  // empty function restores the empty default.
  void SetFeaturesFunc(FeaturesFunc f);

  // PerformJSONRequest posts request (any record with WriteJson) to url,
  // signed with the backend's secret, and decodes the answer (inside the
  // OCS envelope) into response (any record with ReadJson). An answer of
  // type "error" is a success: the caller inspects response. ctx carries the
  // deadline and the logger.
  template <typename Request, typename Response>
  boost::asio::awaitable<Status> PerformJSONRequest(Context ctx, boost::urls::url url, const Request& request,
                                                    Response& response) {
    auto body = buffers_.Get();
    api::AppendJson(*body, request);
    body->push_back('\n');
    Response* out = &response;
    auto st = co_await performJSONRequest(std::move(ctx), std::move(url), *body,
                                          [out](std::string_view data) { return api::DecodeJson(data, *out); });
    buffers_.Put(std::move(body));
    co_return st;
  }

  BackendConfiguration& Configuration() { return *backends_; }
  const std::shared_ptr<Capabilities>& CapabilitiesCache() const { return capabilities_; }
  const std::shared_ptr<HttpClientPool>& Pool() const { return pool_; }

 private:
  BackendClient() = default;
  boost::asio::awaitable<Status> performJSONRequest(Context ctx, boost::urls::url url, const std::string& body,
                                                    std::function<Status(std::string_view)> decode);

  std::string version_;
  std::shared_ptr<BackendConfiguration> backends_;
  std::shared_ptr<HttpClientPool> pool_;
  std::shared_ptr<Capabilities> capabilities_;
  pool::BufferPool buffers_;
  std::mutex featuresMu_;
  FeaturesFunc features_;
};

}  // namespace signaling::backend
