/*
 * Implements the rules of a single backend (which URLs it accepts, how many sessions it admits)
 * and builds backends from three sources: the "backend" section, a section per id, and JSON stored
 * in etcd. For etcd the order is ReadJson, then CheckValid, then NewBackendFromEtcd, because the
 * last step relies on the URL lists that CheckValid prepares. The session set is guarded by
 * sessionsLock_, while the counted mark has no lock of its own and depends on the caller's.
 */
#include "backend/backend.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "api/signaling.h"
#include "backend/metrics.h"
#include "internal/url.h"

namespace signaling::backend {

bool Backend::IsUrlAllowed(const boost::urls::url_view& url) const {
  switch (url.scheme_id()) {
    case boost::urls::scheme::https:
      return true;
    case boost::urls::scheme::http:
      return allowHttp_;
    default:
      return false;
  }
}

// The comparison is character by character, so text must be spelled the same way as the stored
// URLs, including letter case and port.
bool Backend::HasUrl(std::string_view text) const {
  if (IsCompat()) return true;
  for (const auto& u : urls_) {
    if (text.starts_with(u)) return true;
  }
  return false;
}

// A single http URL switches http on for the whole backend, and later https URLs do not switch it
// off. The first URL added also ends the IsCompat state.
void Backend::AddUrl(const boost::urls::url_view& url) {
  if (url.scheme_id() == boost::urls::scheme::http) allowHttp_ = true;
  urls_.emplace_back(url.buffer());
}

// The result reports a change of state, so a caller can adjust a gauge once per backend: a second
// Count in a row returns false.
bool Backend::Count() {
  if (counted_) return false;
  counted_ = true;
  return true;
}

bool Backend::Uncount() {
  if (!counted_) return false;
  counted_ = false;
  return true;
}

// Without a limit AddSession records nothing, so the result is 0 however many sessions are
// connected.
size_t Backend::Len() const {
  std::lock_guard lock(sessionsLock_);
  return sessions_ ? sessions_->size() : 0;
}

Status Backend::AddSession(const BackendSession& session) {
  auto type = session.ClientType();
  if (type == api::kHelloClientTypeInternal || type == api::kHelloClientTypeVirtual) return Ok();
  // A limit of 0 means unlimited.
  if (sessionLimit_ == 0) return Ok();
  {
    // The size check and the insert share one lock, so two threads cannot both take the last
    // place. With a limit of 2 and two ids stored, 2 < 2 is false and a third session is refused.
    std::lock_guard lock(sessionsLock_);
    if (!sessions_) sessions_.emplace();
    if (sessions_->size() < sessionLimit_) {
      sessions_->insert(session.PublicId());
      return Ok();
    }
  }
  // Reached only after the block above has released sessionsLock_, so the metrics work does not
  // hold up other sessions.
  RegisterSessionLimitMetrics();
  Metrics().sessionLimitExceeded->WithLabelValues(id_)->Inc();
  return api::AsFailure(std::string(kSessionLimitExceededCode), std::string(kSessionLimitExceededMessage));
}

// Erasing an id that is not in the set does nothing, so sessions that were never counted may be
// passed too.
void Backend::RemoveSession(const BackendSession& session) {
  std::lock_guard lock(sessionsLock_);
  if (sessions_) sessions_->erase(session.PublicId());
}

void Backend::UpdateStats() const {
  if (sessionLimit_ > 0) {
    Metrics().sessionLimit->WithLabelValues(id_)->Set(static_cast<double>(sessionLimit_));
  } else {
    // The series is removed because a value of 0 would read as a limit of zero sessions.
    Metrics().sessionLimit->DeleteLabelValues(id_);
  }
}

void Backend::DeleteStats() const { Metrics().sessionLimit->DeleteLabelValues(id_); }

// Two null pointers are equal, one null is not. URLs are compared in order, so the same URLs
// listed in a different order make the backends differ.
bool Equal(const Backend* a, const Backend* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->id_ == b->id_ && a->allowHttp_ == b->allowHttp_ && a->maxStreamBitrate_ == b->maxStreamBitrate_ &&
         a->maxScreenBitrate_ == b->maxScreenBitrate_ && a->sessionLimit_ == b->sessionLimit_ &&
         a->secret_ == b->secret_ && a->urls_ == b->urls_;
}

uint64_t GetNonNegativeInt(const config::Config& config, std::string_view section, std::string_view option) {
  int64_t v = config.GetIntOr(section, option, 0);
  // Clamped before the cast, since -1 would otherwise become 18446744073709551615. For
  // "sessionlimit" a negative value therefore means no limit.
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

namespace {
// Turns a failed lookup into an empty string, so callers see a missing and an empty option alike.
std::string StringWithEnv(const config::Config& config, std::string_view section, std::string_view option) {
  auto r = config::GetStringOptionWithEnv(config, section, option);
  return r.ok() ? *r : std::string();
}
}  // namespace

BackendPtr NewCompatBackend(const config::Config* config) {
  auto b = std::make_shared<Backend>();
  b->id_ = "compat";
  // Returns before Count, so this bare backend is unmarked, has no limits and does not allow http.
  // urls_ stays empty in both cases, which is what makes the backend a compat one.
  if (config == nullptr) return b;
  b->Count();
  b->secret_ = StringWithEnv(*config, "backend", "secret");
  b->allowHttp_ = config->GetBoolOr("backend", "allowhttp", false);
  b->sessionLimit_ = GetNonNegativeInt(*config, "backend", "sessionlimit");
  b->maxStreamBitrate_ = api::Bandwidth(GetNonNegativeInt(*config, "backend", "maxstreambitrate"));
  b->maxScreenBitrate_ = api::Bandwidth(GetNonNegativeInt(*config, "backend", "maxscreenbitrate"));
  return b;
}

// Does not read any URLs. The caller has to add them with AddUrl; until then IsCompat is true and
// HasUrl matches everything.
Result<BackendPtr> NewBackendFromConfig(log::Logger& logger, const std::string& id, const config::Config& config,
                                        const std::string& commonSecret) {
  std::string secret = StringWithEnv(config, id, "secret");
  if (secret.empty()) {
    if (commonSecret.empty()) {
      return Error(log::Sprintf("backend %s is missing or incomplete, skipping", id.c_str()));
    }
    LOGF(logger, "Backend %s has no own shared secret set, using common shared secret", id.c_str());
    secret = commonSecret;
  }
  auto b = std::make_shared<Backend>();
  b->id_ = id;
  b->secret_ = std::move(secret);
  b->sessionLimit_ = GetNonNegativeInt(config, id, "sessionlimit");
  b->maxStreamBitrate_ = api::Bandwidth(GetNonNegativeInt(config, id, "maxstreambitrate"));
  b->maxScreenBitrate_ = api::Bandwidth(GetNonNegativeInt(config, id, "maxscreenbitrate"));
  return b;
}

// Rewrites the value in place: afterwards urls and parsedUrls hold the same canonical URLs in the
// same order. If urls is filled it wins and url is left alone. After an error the fields may be
// partly rewritten, so use the value only when the result is Ok.
Status BackendInformationEtcd::CheckValid() {
  if (secret.empty()) return Error("secret missing");
  // Lets CheckValid run again without appending the same URLs twice.
  parsedUrls.clear();
  if (!urls.empty()) {
    // std::unique drops only neighbouring duplicates, hence the sort: {b, a, b} becomes {a, b, b}
    // and then {a, b}.
    std::sort(urls.begin(), urls.end());
    urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
    std::vector<std::string> canonical;
    for (const auto& u : urls) {
      auto parsed = boost::urls::parse_uri_reference(u);
      if (!parsed) {
        return Error::Wrap(log::Sprintf("invalid url %s: ", u.c_str()), Error(parsed.error().message()));
      }
      // The parse result is a view into u. The copy owns its text, so it can be modified and
      // outlives the strings replaced below.
      boost::urls::url url(*parsed);
      CanonicalizeUrl(url);
      std::string s(url.buffer());
      // Texts that differed before may be equal once canonical, so duplicates are checked a second
      // time.
      if (std::find(canonical.begin(), canonical.end(), s) != canonical.end()) continue;
      canonical.push_back(std::move(s));
      parsedUrls.push_back(std::move(url));
    }
    urls = std::move(canonical);
  } else {
    if (url.empty()) return Error("urls missing");
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return Error::Wrap("invalid url: ", Error(parsed.error().message()));
    boost::urls::url u(*parsed);
    CanonicalizeUrl(u);
    url = std::string(u.buffer());
    // Mirrors the single URL into the list, so later code only has to look at urls.
    urls = {url};
    parsedUrls = {std::move(u)};
  }
  return Ok();
}

void WriteJson(api::JsonWriter& w, const BackendInformationEtcd& v) {
  w.BeginObject();
  if (!v.url.empty()) {
    w.Key("url");
    w.String(v.url);
  }
  if (!v.urls.empty()) {
    w.Key("urls");
    api::WriteJson(w, v.urls);
  }
  w.Key("secret");
  w.String(v.secret);
  if (!v.maxStreamBitrate.IsZero()) {
    w.Key("maxstreambitrate");
    w.Uint(v.maxStreamBitrate.Bits());
  }
  if (!v.maxScreenBitrate.IsZero()) {
    w.Key("maxscreenbitrate");
    w.Uint(v.maxScreenBitrate.Bits());
  }
  if (v.sessionLimit != 0) {
    w.Key("sessionlimit");
    w.Uint(v.sessionLimit);
  }
  w.EndObject();
}

// Unknown keys are ignored and absent keys leave the field untouched, so start from a fresh
// object. parsedUrls is not filled here.
Status ReadJson(api::JsonValue& v, BackendInformationEtcd& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& fv) -> Status {
    if (key == "url") return api::ReadJson(fv, out.url);
    if (key == "urls") return api::ReadJson(fv, out.urls);
    if (key == "secret") return api::ReadJson(fv, out.secret);
    if (key == "maxstreambitrate") return api::ReadJson(fv, out.maxStreamBitrate);
    if (key == "maxscreenbitrate") return api::ReadJson(fv, out.maxScreenBitrate);
    if (key == "sessionlimit") return api::ReadJson(fv, out.sessionLimit);
    return Ok();
  });
}

// Expects info to have passed CheckValid. Otherwise a value with only "url" would yield an empty
// urls_, and so a backend that matches every URL.
BackendPtr NewBackendFromEtcd(const std::string& key, const BackendInformationEtcd& info) {
  auto b = std::make_shared<Backend>();
  b->id_ = key;
  b->urls_ = info.urls;
  b->secret_ = info.secret;
  b->maxStreamBitrate_ = info.maxStreamBitrate;
  b->maxScreenBitrate_ = info.maxScreenBitrate;
  b->sessionLimit_ = info.sessionLimit;
  for (const auto& u : info.parsedUrls) {
    if (u.scheme_id() == boost::urls::scheme::http) b->allowHttp_ = true;
  }
  return b;
}

}  // namespace signaling::backend
