/*
 * Finds the backend a URL belongs to, using a map from host to backends that is filled from the
 * configuration. The static storage fills the map in its constructor, and Reload later merges a
 * new configuration into it host by host, with an index by backend id beside it for counts and
 * gauges. Lookups take the shared lock and Reload the exclusive one; methods ending in Locked
 * expect the caller to hold it. An old-style setup uses one compat backend for all its hosts and
 * can't be reloaded. NewBackendStorage picks the static or the etcd storage.
 */
#include "backend/storage.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <boost/url/parse.hpp>

#include "backend/metrics.h"
#include "internal/strings.h"
#include "internal/url.h"

namespace signaling::backend {

namespace {

class GaugeStats : public BackendStorageStats {
 public:
  void AddBackends(int n) override { Metrics().backendsCurrent->Add(n); }
  void RemoveBackends(int n) override { Metrics().backendsCurrent->Sub(n); }
  void IncBackends() override { Metrics().backendsCurrent->Inc(); }
  void DecBackends() override { Metrics().backendsCurrent->Dec(); }
};

// A lookup error becomes an empty string, so callers can't tell it from an unset option and treat
// both alike.
std::string StringWithEnv(const config::Config& config, std::string_view section, std::string_view option) {
  auto r = config::GetStringOptionWithEnv(config, section, option);
  return r.ok() ? *r : std::string();
}

// The URLs of a backend that belong to host.
std::vector<std::string> UrlsOfHost(const Backend& b, const std::string& host) {
  std::vector<std::string> out;
  std::string needle = "://" + host;
  for (const auto& u : b.Urls()) {
    if (u.find(needle) != std::string::npos) out.push_back(u);
  }
  return out;
}

struct ConfiguredHosts {
  std::map<std::string, std::vector<BackendPtr>> hosts;
  std::vector<BackendPtr> backends;  // distinct, in configuration order
};

// Turns the list of ids into backend objects, grouped by host. A backend with no usable URL or
// settings is logged and left out, so one bad section doesn't stop the rest. Reload compares the
// result with the backends in use.
ConfiguredHosts GetConfiguredHosts(log::Logger& logger, const std::string& ids, const config::Config& config,
                                   const std::string& commonSecret) {
  ConfiguredHosts out;
  std::vector<std::string> list;
  for (auto& id : SplitEntries(ids, ",")) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
  std::map<std::string, std::string> claimed;  // url -> backend id
  for (const auto& id : list) {
    std::vector<std::string> urls = SplitEntries(StringWithEnv(config, id, "urls"), ",");
    std::sort(urls.begin(), urls.end());
    urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
    // The single "url" option counts only when "urls" gives no entries.
    if (urls.empty()) {
      std::string single(TrimSpace(StringWithEnv(config, id, "url")));
      if (!single.empty()) urls.push_back(single);
    }
    if (urls.empty()) {
      LOGF(logger, "Backend %s is missing or incomplete, skipping", id.c_str());
      continue;
    }
    auto created = NewBackendFromConfig(logger, id, config, commonSecret);
    if (!created) {
      LOGF(logger, "%s", created.error().c_str());
      continue;
    }
    BackendPtr backend = *created;
    if (backend->Limit() > 0) {
      LOGF(logger, "Backend %s allows a maximum of %llu sessions", id.c_str(),
           static_cast<unsigned long long>(backend->Limit()));
    }
    bool listed = false;
    for (auto u : urls) {
      // Each URL ends in a slash, as in getBackendLocked, so that both sides compare in the same
      // form: a.example/x becomes a.example/x/.
      if (!u.ends_with('/')) u.push_back('/');
      auto parsed = boost::urls::parse_uri(u);
      if (!parsed) {
        LOGF(logger, "Backend %s has an invalid url %s configured (%s), skipping", id.c_str(), u.c_str(),
             parsed.error().message().c_str());
        continue;
      }
      boost::urls::url url(*parsed);
      CanonicalizeUrl(url);
      std::string s(url.buffer());
      // Checked after canonicalizing, so two spellings that reduce to the same URL collide here.
      // The id listed first keeps the URL; a later backend loses only this one and keeps its
      // others.
      if (auto it = claimed.find(s); it != claimed.end()) {
        LOGF(logger, "Url %s in backend %s was already used in backend %s, skipping", s.c_str(), id.c_str(),
             it->second.c_str());
        continue;
      }
      claimed[s] = id;
      backend->AddUrl(url);
      auto& hostList = out.hosts[HostOf(url)];
      if (std::find(hostList.begin(), hostList.end(), backend) == hostList.end()) hostList.push_back(backend);
      listed = true;
    }
    // A backend whose URLs were all refused above appears in neither result.
    if (listed) out.backends.push_back(backend);
  }
  return out;
}

}  // namespace

std::shared_ptr<BackendStorageStats> DefaultBackendStorageStats() {
  static auto stats = std::make_shared<GaugeStats>();
  return stats;
}

// The port is part of the key when the URL has one, so a.example and a.example:8443 are separate
// hosts.
std::string HostOf(const boost::urls::url_view& url) { return std::string(url.encoded_host_and_port()); }


// The host is looked up first, then the first backend in list order that accepts both scheme and
// URL wins. Plain http needs the backend's AllowHttp, https passes, and other schemes never match.
// A compat backend takes any path on its host.
BackendPtr BackendStorageCommon::getBackendLocked(const boost::urls::url_view& url) const {
  auto it = backends_.find(HostOf(url));
  if (it == backends_.end()) return nullptr;
  std::string s(url.buffer());
  if (!s.ends_with('/')) s.push_back('/');
  auto scheme = url.scheme_id();
  for (const auto& b : it->second) {
    if (scheme == boost::urls::scheme::http) {
      if (!b->AllowHttp()) continue;
    } else if (scheme != boost::urls::scheme::https) {
      continue;
    }
    if (b->IsCompat() || b->HasUrl(s)) return b;
  }
  return nullptr;
}

BackendPtr BackendStorageCommon::GetBackend(const boost::urls::url_view& url) {
  std::shared_lock lock(mu_);
  return getBackendLocked(url);
}

std::vector<BackendPtr> BackendStorageCommon::GetBackends() {
  // A backend with URLs on several hosts is in several lists; the map returns it once and sorts
  // the result by id.
  std::map<std::string, BackendPtr> byId;
  {
    std::shared_lock lock(mu_);
    for (const auto& [host, list] : backends_) {
      for (const auto& b : list) byId.emplace(b->Id(), b);
    }
  }
  std::vector<BackendPtr> out;
  for (auto& [id, b] : byId) out.push_back(b);
  return out;
}

BackendStorageStatic::BackendStorageStatic(std::shared_ptr<log::Logger> logger, const config::Config& config,
                                           std::shared_ptr<BackendStorageStats> stats)
    : BackendStorageCommon(std::move(logger), std::move(stats)) {
  log::Logger& log = *logger_;
  allowAll_ = config.GetBoolOr("backend", "allowall", false);
  std::string commonSecret = StringWithEnv(config, "backend", "secret");
  std::string ids = config.GetStringOr("backend", "backends", "");
  int configured = 0;
  // The three sources exclude each other in this order: allowall, then "backends", then "allowed".
  // The first one that is set decides and the later ones are ignored.
  if (allowAll_) {
    LOGF(log, "WARNING: All backend hostnames are allowed, only use for development!");
    compat_ = NewCompatBackend(&config);
    if (compat_->Limit() > 0) {
      LOGF(log, "Allow a maximum of %llu sessions", static_cast<unsigned long long>(compat_->Limit()));
    }
    compat_->UpdateStats();
    byId_[compat_->Id()] = compat_;
    configured = 1;
  } else if (!SplitEntries(ids, ",").empty()) {
    auto hosts = GetConfiguredHosts(log, ids, config, commonSecret);
    backends_ = std::move(hosts.hosts);
    for (const auto& b : hosts.backends) {
      LOGF(log, "Backend %s added for %s", b->Id().c_str(), Join(b->Urls(), ", ").c_str());
      byId_[b->Id()] = b;
      b->UpdateStats();
      b->Count();
    }
    configured = static_cast<int>(hosts.backends.size());
  } else if (std::string allowed = config.GetStringOr("backend", "allowed", ""); !allowed.empty()) {
    std::vector<std::string> hostList;
    for (auto entry : SplitEntries(allowed, ",")) {
      if (auto pos = entry.find('/'); pos != std::string::npos) {
        LOGF(log, "WARNING: Removing path from allowed hostname \"%s\", check your configuration!", entry.c_str());
        entry.resize(pos);
        if (entry.empty()) continue;
      }
      std::transform(entry.begin(), entry.end(), entry.begin(), [](unsigned char c) { return std::tolower(c); });
      if (std::find(hostList.begin(), hostList.end(), entry) == hostList.end()) hostList.push_back(entry);
    }
    if (!hostList.empty()) {
      compat_ = NewCompatBackend(&config);
      // All hosts share one compat object, which is why it counts as one configured backend
      // however many hosts are listed.
      for (const auto& h : hostList) backends_[h] = {compat_};
      if (hostList.size() > 1) {
        LOGF(log,
             "WARNING: Using deprecated backend configuration. Please migrate the \"allowed\" setting to the new "
             "\"backends\" configuration.");
      }
      LOGF(log, "Allowed backend hostnames: %s", Join(hostList, ", ").c_str());
      if (compat_->Limit() > 0) {
        LOGF(log, "Allow a maximum of %llu sessions", static_cast<unsigned long long>(compat_->Limit()));
      }
      compat_->UpdateStats();
      byId_[compat_->Id()] = compat_;
      configured = 1;
    } else {
      LOGF(log, "WARNING: No backend hostnames are allowed, check your configuration!");
    }
  }
  if (configured == 0) LOGF(log, "WARNING: No backends configured, client connections will not be possible.");
  stats_->AddBackends(configured);
}

BackendPtr BackendStorageStatic::GetBackend(const boost::urls::url_view& url) {
  std::shared_lock lock(mu_);
  // With allowall the map stays empty, so each URL falls through to the compat backend, whatever
  // its scheme or path.
  if (backends_.count(HostOf(url)) != 0) return getBackendLocked(url);
  return allowAll_ ? compat_ : nullptr;
}

// Returns at once, since the constructor has already read the configuration.
boost::asio::awaitable<Status> BackendStorageStatic::WaitForInitialized(Context) { co_return Ok(); }

BackendPtr BackendStorageStatic::GetCompatBackend() {
  std::shared_lock lock(mu_);
  return compat_;
}

void BackendStorageStatic::Reload(const config::Config& config) {
  std::unique_lock lock(mu_);
  log::Logger& log = *logger_;
  if (compat_) {
    LOGF(log, "Old-style configuration active, reload is not supported");
    return;
  }
  std::string commonSecret = StringWithEnv(config, "backend", "secret");
  std::string ids = config.GetStringOr("backend", "backends", "");
  // Shared by all hosts of this reload, so each kind of change is logged once per backend, even
  // when its URLs spread over several hosts.
  HandledMap handled;
  if (!SplitEntries(ids, ",").empty()) {
    auto configured = GetConfiguredHosts(log, ids, config, commonSecret);
    std::vector<std::string> gone;
    // Hosts are collected first because removeHostLocked erases from the map being walked.
    for (const auto& [host, list] : backends_) {
      if (configured.hosts.count(host) == 0) gone.push_back(host);
    }
    for (const auto& host : gone) removeHostLocked(host, handled);
    for (auto& [host, list] : configured.hosts) upsertHostLocked(host, std::move(list), handled);
  } else {
    std::vector<std::string> gone;
    for (const auto& [host, list] : backends_) gone.push_back(host);
    for (const auto& host : gone) removeHostLocked(host, handled);
  }
  // Has to come last: a backend that moved to another host is missing from the map between its
  // removal and its insertion, and dropping it then would lose the object its count is copied
  // from.
  dropUnlistedLocked();
}

// Only the host entry goes away here. byId_ keeps the backend, so that upsertHostLocked can still
// take over its count if it turns up on another host.
void BackendStorageStatic::removeHostLocked(const std::string& host, HandledMap& handled) {
  auto it = backends_.find(host);
  if (it == backends_.end()) return;
  for (const auto& b : it->second) {
    auto& h = handled[b->Id()];
    if (h.removed) continue;
    h.removed = true;
    LOGF(*logger_, "Backend %s removed for %s", b->Id().c_str(), Join(UrlsOfHost(*b, host), ", ").c_str());
  }
  backends_.erase(it);
}

// Merges the new list of one host into the current one. Each current backend is kept (an equal one
// exists), replaced (same id, not equal) or left out, and its match is taken out of fresh, so what
// remains there is new to this host. With b1,b2 current and b2,b3 fresh, an unchanged b2 stays, b1
// is logged as removed and b3 is added, giving b2,b3.
void BackendStorageStatic::upsertHostLocked(const std::string& host, std::vector<BackendPtr> fresh,
                                            HandledMap& handled) {
  std::vector<BackendPtr>& current = backends_[host];
  std::vector<BackendPtr> result;
  for (const auto& b : current) {
    auto equal = std::find_if(fresh.begin(), fresh.end(), [&](const BackendPtr& n) { return Equal(b.get(), n.get()); });
    if (equal != fresh.end()) {
      result.push_back(b);
      fresh.erase(equal);
      continue;
    }
    auto same = std::find_if(fresh.begin(), fresh.end(), [&](const BackendPtr& n) { return n->Id() == b->Id(); });
    if (same != fresh.end()) {
      BackendPtr n = *same;
      fresh.erase(same);
      result.push_back(n);
      auto& h = handled[n->Id()];
      // A backend with several hosts arrives here once per host as the same object; its count is
      // carried over the first time only.
      if (!h.updated) {
        h.updated = true;
        LOGF(*logger_, "Backend %s updated for %s", n->Id().c_str(), Join(UrlsOfHost(*n, host), ", ").c_str());
        n->UpdateStats();
        n->CopyCount(*b);
        byId_[n->Id()] = n;
      }
      continue;
    }
    auto& h = handled[b->Id()];
    if (!h.removed) {
      h.removed = true;
      LOGF(*logger_, "Backend %s removed for %s", b->Id().c_str(), Join(UrlsOfHost(*b, host), ", ").c_str());
    }
  }
  int added = 0;
  for (const auto& n : fresh) {
    result.push_back(n);
    auto& h = handled[n->Id()];
    if (h.added) continue;
    h.added = true;
    // The id can be known already when the backend comes from another host. The count is copied
    // before the index entry is replaced, since that entry is how the old object is found.
    if (auto it = byId_.find(n->Id()); it != byId_.end() && it->second != n) {
      n->CopyCount(*it->second);
      it->second = n;
    } else {
      byId_[n->Id()] = n;
    }
    LOGF(*logger_, "Backend %s added for %s", n->Id().c_str(), Join(UrlsOfHost(*n, host), ", ").c_str());
    // A backend already marked as counted is not added to the total again, for instance one that
    // just gained a second host.
    if (!n->Counted()) {
      n->Count();
      n->UpdateStats();
      ++added;
    }
  }
  current = std::move(result);
  if (added > 0) stats_->AddBackends(added);
}

// A backend that is no longer listed for any host is gone: it leaves the id
// index, its gauge and the configured-backends count. Doing this once after
// all hosts were processed also covers backends whose URLs spread over
// several hosts that all disappeared.
void BackendStorageStatic::dropUnlistedLocked() {
  std::set<std::string> listed;
  for (const auto& [host, list] : backends_) {
    for (const auto& b : list) listed.insert(b->Id());
  }
  for (auto it = byId_.begin(); it != byId_.end();) {
    if (listed.count(it->first) != 0) {
      ++it;
      continue;
    }
    // The total drops only when Uncount reports true.
    if (it->second->Uncount()) stats_->DecBackends();
    it->second->DeleteStats();
    it = byId_.erase(it);
  }
}

Result<std::shared_ptr<BackendStorage>> NewBackendStorage(boost::asio::any_io_executor executor,
                                                          const Context& ctx,
                                                          const config::Config& config,
                                                          std::shared_ptr<etcd::Client> etcdClient,
                                                          std::shared_ptr<BackendStorageStats> stats) {
  std::string type = config.GetStringOr("backend", "backendtype", "static");
  // An empty value, like a missing one, selects the static storage, which leaves executor and
  // etcdClient unused.
  if (type.empty() || type == "static") {
    return std::shared_ptr<BackendStorage>(
        std::make_shared<BackendStorageStatic>(ctx.LoggerPtr(), config, std::move(stats)));
  }
  if (type == "etcd") {
    auto r = BackendStorageEtcd::Create(std::move(executor), ctx, config, std::move(etcdClient),
                                        std::move(stats));
    if (!r) return r.error();
    return std::shared_ptr<BackendStorage>(*r);
  }
  return Error(log::Sprintf("unknown backend type: %s", type.c_str()));
}

}  // namespace signaling::backend
