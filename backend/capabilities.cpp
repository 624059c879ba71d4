/*
 * Fetches the capabilities of backends over HTTP, caches them per URL and answers feature and
 * configuration lookups from that cache. A lookup goes through LoadCapabilities, which returns the
 * cached object while it is fresh and otherwise calls update to fetch, decode and store a new one.
 * mu_ guards the maps and each entry's mu guards its fields, while updateLock is held across the
 * whole fetch so that one caller per entry talks to the backend. InvalidateCapabilities merely
 * marks an entry as expired; the next lookup does the fetching.
 */
#include "backend/capabilities.h"

#include <algorithm>
#include <cctype>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "backend/capabilities_data.h"
#include "backend/errors.h"
#include "internal/strings.h"

namespace signaling::backend {

namespace asio = boost::asio;

// Cache state of one URL. It has two locks because a coroutine may resume on another thread, where
// a std::mutex could not be unlocked: updateLock may be held across co_await, mu must not be.
struct Capabilities::Entry {
  // Serialises updates: concurrent callers wait for one fetch. A pool of
  // one token works as an asynchronous mutex.
  std::shared_ptr<Pool> updateLock = std::make_shared<Pool>(nullptr, 1, nullptr);
  std::mutex mu;
  Clock::time_point nextUpdate{};  // valid while after now
  // Sent back as If-None-Match, so that an unchanged backend can answer 304 without a body.
  std::string etag;
  bool mustRevalidate = false;
  // Null while nothing usable is known. The object is const and shared, so a caller can go on
  // reading its copy of the pointer after an update has put another object here.
  std::shared_ptr<const boost::json::object> capabilities;
};

namespace {

std::string Describe(const std::shared_ptr<const boost::json::object>& caps) {
  return caps ? boost::json::serialize(*caps) : std::string("map[]");
}

struct CacheControl {
  bool noCache = false;
  bool mustRevalidate = false;
  // -1 means that the directive is missing or its value is not a valid number.
  int64_t maxAge = -1;
};

// Directive names are matched without regard to case and values may be quoted: Max-Age="60" is
// split at "=", lowercased and unquoted, giving maxAge 60. Unknown directives are ignored.
CacheControl ParseCacheControl(std::string_view header) {
  CacheControl cc;
  for (auto& raw : SplitEntries(header, ",")) {
    std::string d = raw;
    std::string value;
    if (auto eq = d.find('='); eq != std::string::npos) {
      value = std::string(TrimSpace(std::string_view(d).substr(eq + 1)));
      d = std::string(TrimSpace(std::string_view(d).substr(0, eq)));
    }
    std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return std::tolower(c); });
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (d == "no-cache") {
      cc.noCache = true;
    } else if (d == "must-revalidate") {
      cc.mustRevalidate = true;
    } else if (d == "max-age") {
      try {
        size_t pos = 0;
        long long v = std::stoll(value, &pos);
        // The whole value must be numeric: for "60s" stoll stops at position 2 of 3, so the value
        // is ignored. Empty or overflowing values throw and leave maxAge at -1.
        if (pos == value.size()) cc.maxAge = v;
      } catch (...) {
      }
    }
  }
  return cc;
}

}  // namespace

Capabilities::Capabilities(std::string version, std::shared_ptr<HttpClientPool> pool, NowFunc now)
    : version_(std::move(version)), pool_(std::move(pool)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

// Maps a backend or endpoint URL to its capabilities URL. A path "/base" becomes
// "/base/ocs/v2.php/cloud/capabilities", and "/base/ocs/v2.php/apps/x" is cut after "v2.php" and
// gets the same ending. Just the path is replaced, so a query in the URL stays.
std::string Capabilities::CapabilitiesUrl(boost::urls::url_view url) {
  boost::urls::url u(url);
  std::string path(u.encoded_path());
  if (path.find("ocs/v2.php") == std::string::npos) {
    if (!path.ends_with('/')) path.push_back('/');
    path += "ocs/v2.php/cloud/capabilities";
  } else if (auto pos = path.find("/ocs/v2.php/"); pos != std::string::npos) {
    path = path.substr(0, pos + std::string_view("/ocs/v2.php").size()) + "/cloud/capabilities";
  }
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

// Creates the entry on first use. Callers share ownership, so they can work with it after mu_ is
// released.
std::shared_ptr<Capabilities::Entry> Capabilities::getEntry(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& e = entries_[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

// The full URL text is the key, so two paths on one server are cached separately. url is a view:
// the caller must keep its text alive until the coroutine has finished.
asio::awaitable<Result<Capabilities::Loaded>> Capabilities::LoadCapabilities(Context ctx, boost::urls::url_view url) {
  auto entry = getEntry(std::string(url.buffer()));
  {
    std::lock_guard lock(entry->mu);
    // The comparison is strict: an entry whose nextUpdate equals now is already expired.
    // InvalidateCapabilities relies on this.
    if (entry->nextUpdate > now_()) co_return Loaded{entry->capabilities, true};
  }
  co_return co_await update(ctx, entry, url);
}

asio::awaitable<Result<Capabilities::Loaded>> Capabilities::update(Context ctx, std::shared_ptr<Entry> entry,
                                                                   boost::urls::url_view url) {
  auto token = co_await entry->updateLock->Take(ctx);
  if (!token) co_return token.error();
  // Returns the token on each way out, including errors. It is declared before the later lock on
  // entry->mu, so that mutex is released first.
  struct Unlock {
    std::shared_ptr<Pool> pool;
    std::shared_ptr<HttpClient> token;
    ~Unlock() { pool->Put(std::move(token)); }
  } unlock{entry->updateLock, *token};

  {
    std::lock_guard lock(entry->mu);
    // Another caller may have refreshed the entry while this one waited for the token. Without
    // this second check each waiter would fetch again.
    if (entry->nextUpdate > now_()) co_return Loaded{entry->capabilities, true};
  }
  log::Logger& log = ctx.Logger();
  std::string capUrl = CapabilitiesUrl(url);
  LOGF(log, "Capabilities expired for %s, updating", capUrl.c_str());
  auto parsed = boost::urls::parse_uri(capUrl);
  if (!parsed) co_return Error(parsed.error().message());
  auto client = co_await pool_->Get(ctx, *parsed);
  if (!client) {
    LOGF(log, "Could not get client for host %s: %s", std::string(parsed->encoded_host_and_port()).c_str(),
         client.error().c_str());
    co_return client.error();
  }
  HttpRequest request;
  request.method = "GET";
  request.url = capUrl;
  request.headers.Add("Accept", "application/json");
  request.headers.Add("OCS-APIRequest", "true");
  request.headers.Add("User-Agent", std::string(kUserAgentPrefix) + version_);
  std::string etag;
  {
    // Copied under the lock so that mu is not held during the request.
    std::lock_guard lock(entry->mu);
    etag = entry->etag;
  }
  if (!etag.empty()) request.headers.Add("If-None-Match", etag);
  auto response = co_await (*client)->Do(ctx, std::move(request));
  // Without an answer the entry stays as it was, still expired, so the caller gets the error and
  // the next lookup tries again.
  if (!response) co_return response.error();

  auto cc = ParseCacheControl(response->headers.Get("Cache-Control"));
  std::chrono::seconds lifetime(0);
  if (!cc.noCache && cc.maxAge >= 1) lifetime = std::chrono::seconds(cc.maxAge);
  // With no-cache, or without a positive max-age, the lifetime is 0 and is raised to the minimum
  // here, so even such a backend is not asked on each lookup.
  lifetime = std::max(lifetime, std::chrono::seconds(kMinCacheDuration));

  // Held until the function returns, so no co_await may be added below.
  std::lock_guard lock(entry->mu);
  entry->etag = response->headers.Get("ETag");
  entry->mustRevalidate = cc.mustRevalidate;
  // Set before the status is examined, so a failing answer also delays the next fetch by at least
  // the minimum lifetime.
  entry->nextUpdate = now_() + lifetime;

  // Failures keep the last capabilities unless the answer demanded
  // revalidation, in which case they are dropped and the error returned.
  auto fail = [&](Error err) -> Result<Loaded> {
    if (entry->mustRevalidate) {
      entry->capabilities = nullptr;
      return err;
    }
    // The pointer may be null if nothing was loaded before. Callers treat that as a backend
    // without features or configuration.
    return Loaded{entry->capabilities, true};
  };

  if (response->status == 304) {
    LOGF(log, "Capabilities %s from %s have not changed", Describe(entry->capabilities).c_str(), capUrl.c_str());
    co_return Loaded{entry->capabilities, true};
  }
  if (response->status != 200) {
    LOGF(log, "Received unexpected HTTP status from %s: %s", capUrl.c_str(), response->statusLine.c_str());
    co_return fail(ErrUnexpectedHttpStatus());
  }
  std::string contentType = response->headers.Get("Content-Type");
  // A prefix check, so that a charset parameter after the type is accepted.
  if (!contentType.starts_with("application/json")) {
    LOGF(log, "Received unsupported content-type from %s: %s (%s)", capUrl.c_str(), contentType.c_str(),
         response->statusLine.c_str());
    co_return fail(ErrUnsupportedContentType());
  }
  auto decoded = DecodeCapabilities(response->body, kAppNameParlix);
  if (!decoded) {
    LOGF(log, "Could not decode capabilities %s from %s: %s", response->body.c_str(), capUrl.c_str(),
         decoded.error().c_str());
    co_return fail(decoded.error());
  }
  if (decoded->unsupported) {
    LOGF(log, "Unsupported capabilities received for app parlix from %s: %s", capUrl.c_str(),
         boost::json::serialize(*decoded->unsupported).c_str());
    // Unlike a failure, this valid answer replaces what was cached: the old capabilities go and
    // the caller gets null as a success.
    entry->capabilities = nullptr;
    co_return Loaded{nullptr, true};
  }
  if (!decoded->capabilities) {
    LOGF(log, "No capabilities received for app parlix from %s: %s", capUrl.c_str(), response->body.c_str());
    entry->capabilities = nullptr;
    co_return Loaded{nullptr, true};
  }
  entry->capabilities = std::move(decoded->capabilities);
  LOGF(log, "Received capabilities %s from %s", Describe(entry->capabilities).c_str(), capUrl.c_str());
  // The one return with cached false: the data was decoded from this very answer.
  co_return Loaded{entry->capabilities, false};
}

// Load errors, missing capabilities and a malformed list all count as "feature not present". Names
// must match exactly, and list items that are not strings are skipped.
asio::awaitable<bool> Capabilities::HasCapabilityFeature(Context ctx, boost::urls::url_view url, std::string feature) {
  auto loaded = co_await LoadCapabilities(ctx, url);
  if (!loaded) {
    LOGF(ctx.Logger(), "Could not get capabilities for %s: %s", std::string(url.buffer()).c_str(),
         loaded.error().c_str());
    co_return false;
  }
  if (!loaded->capabilities) co_return false;
  const auto* features = loaded->capabilities->if_contains("features");
  if (features == nullptr) co_return false;
  if (!features->is_array()) {
    LOGF(ctx.Logger(), "Invalid features list received for %s: %s", std::string(url.buffer()).c_str(),
         boost::json::serialize(*features).c_str());
    co_return false;
  }
  for (const auto& f : features->as_array()) {
    if (f.is_string() && f.as_string() == feature) co_return true;
  }
  co_return false;
}

// Looks up config, then group, then key. An error means that loading failed, a null pointer that
// there is no such value. A found pointer points into the object held by loaded, so the caller
// must keep loaded alive while using it.
asio::awaitable<Result<const boost::json::value*>> Capabilities::lookupConfig(Context ctx, boost::urls::url_view url,
                                                                             const std::string& group,
                                                                             const std::string& key, Loaded& loaded) {
  std::string u(url.buffer());
  auto r = co_await LoadCapabilities(ctx, url);
  if (!r) {
    LOGF(ctx.Logger(), "Could not get capabilities for %s: %s", u.c_str(), r.error().c_str());
    co_return r.error();
  }
  // Stored before the lookup, so the caller learns the cached flag even when the key is not found.
  loaded = *r;
  const boost::json::value* none = nullptr;
  if (!loaded.capabilities) co_return none;
  const auto* config = loaded.capabilities->if_contains("config");
  if (config == nullptr) co_return none;
  if (!config->is_object()) {
    LOGF(ctx.Logger(), "Invalid config mapping received from %s: %s", u.c_str(),
         boost::json::serialize(*config).c_str());
    co_return none;
  }
  const auto* g = config->as_object().if_contains(group);
  if (g == nullptr) co_return none;
  if (!g->is_object()) {
    LOGF(ctx.Logger(), "Invalid group mapping \"%s\" received from %s: %s", group.c_str(), u.c_str(),
         boost::json::serialize(*g).c_str());
    co_return none;
  }
  co_return g->as_object().if_contains(key);
}

asio::awaitable<ConfigValue<std::string>> Capabilities::GetStringConfig(Context ctx, boost::urls::url_view url,
                                                                        std::string group, std::string key) {
  Loaded loaded;
  auto v = co_await lookupConfig(ctx, url, group, key, loaded);
  ConfigValue<std::string> out;
  out.cached = loaded.cached;
  // The first test covers a failed load, the second a missing value; both leave found unset.
  if (!v || *v == nullptr) co_return out;
  if (!(*v)->is_string()) {
    LOGF(ctx.Logger(), "Invalid config value for \"%s\" received from %s: %s", key.c_str(),
         std::string(url.buffer()).c_str(), boost::json::serialize(**v).c_str());
    co_return out;
  }
  out.value = std::string((*v)->as_string());
  out.found = true;
  co_return out;
}

asio::awaitable<ConfigValue<int64_t>> Capabilities::GetIntegerConfig(Context ctx, boost::urls::url_view url,
                                                                     std::string group, std::string key) {
  Loaded loaded;
  auto v = co_await lookupConfig(ctx, url, group, key, loaded);
  ConfigValue<int64_t> out;
  out.cached = loaded.cached;
  if (!v || *v == nullptr) co_return out;
  const boost::json::value& value = **v;
  // CapabilityInteger decides which JSON values count as integers. One that it rejects is logged
  // and reported as not found.
  if (auto n = CapabilityInteger(value)) {
    out.value = *n;
  } else {
    LOGF(ctx.Logger(), "Invalid config value for \"%s\" received from %s: %s", key.c_str(),
         std::string(url.buffer()).c_str(), boost::json::serialize(value).c_str());
    co_return out;
  }
  out.found = true;
  co_return out;
}

// Limited per URL: further calls within kMinInvalidateInterval return without effect, so repeated
// requests cannot force a fetch each time.
void Capabilities::InvalidateCapabilities(boost::urls::url_view url) {
  std::string key(url.buffer());
  auto now = now_();
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    if (auto it = nextInvalidate_.find(key); it != nextInvalidate_.end() && now < it->second) return;
    nextInvalidate_[key] = now + kMinInvalidateInterval;
    // The pointer is copied so that mu_ can be released before entry->mu is taken; the two are not
    // held together.
    if (auto it = entries_.find(key); it != entries_.end()) entry = it->second;
  }
  if (entry) {
    std::lock_guard lock(entry->mu);
    // Expires the entry at once but keeps its capabilities and ETag, so the next fetch can still
    // be answered with 304.
    entry->nextUpdate = now;
  }
}

}  // namespace signaling::backend
