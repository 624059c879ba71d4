#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/url/url_view.hpp>

#include "backend/http_client.h"
#include "internal/context.h"

namespace signaling::backend {

inline constexpr std::string_view kAppNameParlix = "parlix";
inline constexpr std::string_view kFeatureSignalingV3 = "signaling-v3";
inline constexpr std::string_view kFeatureFederationV2 = "federation-v2";
inline constexpr std::string_view kConfigGroupSignaling = "signaling";
inline constexpr std::string_view kConfigKeyHelloV2TokenKey = "hello-v2-token-key";
inline constexpr std::string_view kConfigKeySessionPingLimit = "session-ping-limit";

template <typename T>
struct ConfigValue {
  T value{};
  bool cached = true;  // false when this very call fetched new capabilities
  bool found = false;
};

// Capabilities caches the application's capabilities per backend URL by the
// HTTP caching headers (at least one minute), revalidates them with the
// ETag and allows a forced refresh at most once a minute.
class Capabilities {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;
  static constexpr std::chrono::seconds kMinCacheDuration{60};
  static constexpr std::chrono::seconds kMinInvalidateInterval{60};

  Capabilities(std::string version, std::shared_ptr<HttpClientPool> pool, NowFunc now = {});

  boost::asio::awaitable<bool> HasCapabilityFeature(Context ctx, boost::urls::url_view url, std::string feature);
  boost::asio::awaitable<ConfigValue<std::string>> GetStringConfig(Context ctx, boost::urls::url_view url,
                                                                   std::string group, std::string key);
  boost::asio::awaitable<ConfigValue<int64_t>> GetIntegerConfig(Context ctx, boost::urls::url_view url,
                                                                std::string group, std::string key);
  void InvalidateCapabilities(boost::urls::url_view url);

  struct Loaded {
    std::shared_ptr<const boost::json::object> capabilities;  // null: none
    bool cached = true;
  };
  // LoadCapabilities returns the (possibly cached) capabilities of a URL.
  boost::asio::awaitable<Result<Loaded>> LoadCapabilities(Context ctx, boost::urls::url_view url);

  // CapabilitiesUrl is the document's URL for a backend URL.
  static std::string CapabilitiesUrl(boost::urls::url_view url);

 private:
  struct Entry;
  std::shared_ptr<Entry> getEntry(const std::string& key);
  boost::asio::awaitable<Result<Loaded>> update(Context ctx, std::shared_ptr<Entry> entry, boost::urls::url_view url);
  boost::asio::awaitable<Result<const boost::json::value*>> lookupConfig(Context ctx, boost::urls::url_view url,
                                                                        const std::string& group,
                                                                        const std::string& key, Loaded& loaded);

  std::string version_;
  std::shared_ptr<HttpClientPool> pool_;
  NowFunc now_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::map<std::string, Clock::time_point> nextInvalidate_;
};

}  // namespace signaling::backend
