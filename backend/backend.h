#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "api/bandwidth.h"
#include "api/json.h"
#include "config/config.h"
#include "internal/error.h"
#include "log/log.h"

namespace signaling::backend {

// Error code and message when a backend has reached its session limit.
inline constexpr std::string_view kSessionLimitExceededCode = "session_limit_exceeded";
inline constexpr std::string_view kSessionLimitExceededMessage = "Too many sessions connected for this backend.";

// BackendSession is what the session limit needs to know of a session.
class BackendSession {
 public:
  virtual ~BackendSession() = default;
  virtual std::string ClientType() const = 0;
  virtual std::string PublicId() const = 0;
};

// Backend is one configured installation of the web application. Once
// published by a store it is shared by pointer and never changed, except
// for its session set and the store's `counted` mark.
class Backend {
 public:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const std::string& Id() const { return id_; }
  const std::string& Secret() const { return secret_; }
  // IsCompat: the backend has no URLs and matches any path.
  bool IsCompat() const { return urls_.empty(); }
  // IsUrlAllowed: "https" always, "http" only when allowed for this backend.
  bool IsUrlAllowed(const boost::urls::url_view& url) const;
  // HasUrl: no URLs at all, or text begins with one of them.
  bool HasUrl(std::string_view text) const;
  const std::vector<std::string>& Urls() const { return urls_; }
  void AddUrl(const boost::urls::url_view& url);
  bool AllowHttp() const { return allowHttp_; }

  uint64_t Limit() const { return sessionLimit_; }
  api::Bandwidth MaxStreamBitrate() const { return maxStreamBitrate_; }
  void SetMaxStreamBitrate(api::Bandwidth v) { maxStreamBitrate_ = v; }
  api::Bandwidth MaxScreenBitrate() const { return maxScreenBitrate_; }
  void SetMaxScreenBitrate(api::Bandwidth v) { maxScreenBitrate_ = v; }

  // Count marks the backend as included in the configured-backends gauge;
  // true if it was not marked. Uncount clears the mark; true if it was set.
  // Store bookkeeping, only called under the store's write lock.
  bool Count();
  bool Uncount();
  bool Counted() const { return counted_; }
  // CopyCount takes the mark of another backend object.
  void CopyCount(const Backend& other) { counted_ = other.counted_; }

  // Number of sessions counted against the limit.
  size_t Len() const;
  // AddSession counts the session against the limit; fails with the
  // "session_limit_exceeded" protocol error when the limit is reached.
  // Internal and virtual sessions are never counted.
  Status AddSession(const BackendSession& session);
  void RemoveSession(const BackendSession& session);

  // UpdateStats publishes the session limit gauge (deleted when there is no
  // limit); DeleteStats removes it.
  void UpdateStats() const;
  void DeleteStats() const;

  // Field setters used by the constructors below and by tests.
  std::string id_;
  std::vector<std::string> urls_;
  std::string secret_;
  bool allowHttp_ = false;
  api::Bandwidth maxStreamBitrate_;
  api::Bandwidth maxScreenBitrate_;
  uint64_t sessionLimit_ = 0;

 private:
  mutable std::mutex sessionsLock_;
  std::optional<std::set<std::string>> sessions_;
  bool counted_ = false;
};

using BackendPtr = std::shared_ptr<Backend>;

// Equal compares the configuration of two backends (not their sessions).
bool Equal(const Backend* a, const Backend* b);

// NewCompatBackend creates the "compat" backend from section "backend";
// without a configuration a bare backend with only the id.
BackendPtr NewCompatBackend(const config::Config* config);
// NewBackendFromConfig reads the section of one backend id.
Result<BackendPtr> NewBackendFromConfig(log::Logger& logger, const std::string& id, const config::Config& config,
                                        const std::string& commonSecret);

// BackendInformationEtcd is the JSON value under each etcd backend key.
struct BackendInformationEtcd {
  std::string url;                   // omitempty
  std::vector<std::string> urls;     // omitempty
  std::string secret;
  api::Bandwidth maxStreamBitrate;  // omitempty
  api::Bandwidth maxScreenBitrate;  // omitempty
  uint64_t sessionLimit = 0;            // omitempty

  // Filled by CheckValid.
  std::vector<boost::urls::url> parsedUrls;

  Status CheckValid();
};
void WriteJson(api::JsonWriter& w, const BackendInformationEtcd& v);
Status ReadJson(api::JsonValue& v, BackendInformationEtcd& out);

BackendPtr NewBackendFromEtcd(const std::string& key, const BackendInformationEtcd& info);

// Integer option of a backend section; negative or unreadable values are 0.
uint64_t GetNonNegativeInt(const config::Config& config, std::string_view section, std::string_view option);

}  // namespace signaling::backend
