#include "server/hub_settings.h"

#include "geoip/geoip.h"
#include "internal/strings.h"

namespace signaling::server {

namespace {

std::string StringOption(const config::Config& config, const char* section, const char* name) {
  auto value = config::GetStringOptionWithEnv(config, section, name);
  return value.ok() ? *value : std::string();
}

}  // namespace

Result<std::shared_ptr<const container::IPList>> HubSettings::ParseTrustedProxies(const config::Config& config) {
  std::string trusted = config.GetStringOr("app", "trustedproxies", "");
  if (signaling::TrimSpace(trusted).empty()) {
    return std::make_shared<const container::IPList>(container::DefaultPrivateIPs());
  }
  auto list = container::ParseIPList(trusted);
  if (!list.ok()) return list.error();
  return std::make_shared<const container::IPList>(std::move(*list));
}

Result<HubSettings> HubSettings::Parse(const config::Config& config, log::Logger* logger) {
  HubSettings s;
  s.hashKey = StringOption(config, "sessions", "hashkey");
  if (logger && !s.hashKey.empty() && s.hashKey.size() != 32 && s.hashKey.size() != 64) {
    LOGF(*logger, "WARNING: The sessions hash key should be 32 or 64 bytes but is %d bytes",
         static_cast<int>(s.hashKey.size()));
  }
  s.blockKey = StringOption(config, "sessions", "blockkey");
  if (!s.blockKey.empty() && s.blockKey.size() != 16 && s.blockKey.size() != 24 && s.blockKey.size() != 32) {
    return Error(log::Sprintf("the sessions block key must be 16, 24 or 32 bytes but is %d bytes",
                              static_cast<int>(s.blockKey.size())));
  }

  s.internalSecret = StringOption(config, "clients", "internalsecret");
  if (logger && s.internalSecret.empty()) LOGF(*logger, "WARNING: No shared secret has been set for internal clients.");

  int64_t perHost = config.GetIntOr("backend", "connectionsperhost", 8);
  s.connectionsPerHost = perHost < 1 ? 8 : static_cast<int>(perHost);
  if (logger) {
    LOGF(*logger, "Using a maximum of %d concurrent backend connections per host", s.connectionsPerHost);
  }
  int64_t timeout = config.GetIntOr("backend", "timeout", 10);
  s.backendTimeout = std::chrono::seconds(timeout < 1 ? 10 : timeout);
  if (logger) LOGF(*logger, "Using a timeout of %ds for backend connections", static_cast<int>(s.backendTimeout.count()));

  s.allowSubscribeAny = config.GetBoolOr("app", "allowsubscribeany", false);
  if (logger && s.allowSubscribeAny) {
    LOGF(*logger, "WARNING: Allow subscribing any streams, this is insecure and should only be enabled for testing");
  }

  int64_t mcuTimeout = config.GetIntOr("mcu", "timeout", 10);
  s.mcuTimeout = std::chrono::seconds(mcuTimeout < 1 ? 10 : mcuTimeout);
  if (auto st = ParseCandidates(config, s, logger); !st) return st.error();

  auto proxies = ParseTrustedProxies(config);
  if (!proxies.ok()) return proxies.error();
  s.trustedProxies = *proxies;
  if (logger) {
    if (signaling::TrimSpace(config.GetStringOr("app", "trustedproxies", "")).empty()) {
      LOGF(*logger, "No trusted proxies configured, only allowing for %s", s.trustedProxies->String().c_str());
    } else {
      LOGF(*logger, "Trusted proxies: %s", s.trustedProxies->String().c_str());
    }
  }

  s.skipFederationVerify = config.GetBoolOr("federation", "skipverify", false);
  if (logger && s.skipFederationVerify) LOGF(*logger, "WARNING: Federation target verification is disabled!");
  int64_t federationTimeout = config.GetIntOr("federation", "timeout", 10);
  s.federationTimeout = std::chrono::seconds(federationTimeout < 1 ? 10 : federationTimeout);

  std::string geoUrl = config.GetStringOr("geoip", "url", "");
  std::string license = config.GetStringOr("geoip", "license", "");
  if (geoUrl == "default" || geoUrl == "none") geoUrl.clear();
  if (geoUrl.empty() && !license.empty()) geoUrl = geoip::GetGeoIpDownloadUrl(license);
  s.geoipUrl = std::move(geoUrl);
  return s;
}

Status HubSettings::ParseCandidates(const config::Config& config, HubSettings& settings, log::Logger* logger) {
  auto parse = [&](const char* key, const char* name, const char* none,
                   std::shared_ptr<const container::IPList>& out) -> Status {
    std::string text(signaling::TrimSpace(config.GetStringOr("mcu", key, "")));
    auto list = container::ParseIPList(text);
    if (!list.ok()) return Error::Wrap(std::string("invalid ") + key + ": ", list.error());
    out = std::make_shared<const container::IPList>(std::move(*list));
    if (logger) {
      if (out->Empty()) {
        LOGF(*logger, "%s", none);
      } else {
        LOGF(*logger, "%s: %s", name, out->String().c_str());
      }
    }
    return Ok();
  };
  std::shared_ptr<const container::IPList> allowed, blocked;
  if (auto st = parse("allowedcandidates", "Candidates allowlist", "No candidates allowlist", allowed); !st) return st;
  if (auto st = parse("blockedcandidates", "Candidates blocklist", "No candidates blocklist", blocked); !st) return st;
  settings.allowedCandidates = std::move(allowed);
  settings.blockedCandidates = std::move(blocked);
  return Ok();
}

}  // namespace signaling::server
