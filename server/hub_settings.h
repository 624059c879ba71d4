#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "container/ip_list.h"
#include "internal/error.h"
#include "log/log.h"

namespace signaling::server {

// HubSettings are the hub's settings, read from the configuration once into
// a typed record. A reload makes a new record (only the trusted proxies
// change: keys, secrets, timeouts and the GeoIP source stay) and swaps it in
// whole.
struct HubSettings {
  std::string hashKey;
  std::string blockKey;
  std::string internalSecret;
  int connectionsPerHost = 8;
  std::chrono::seconds backendTimeout{10};
  bool allowSubscribeAny = false;
  // Limit of every media layer request ([mcu] timeout).
  std::chrono::seconds mcuTimeout{10};
  // ICE candidates of clients in these networks are always accepted, or
  // dropped ([mcu] allowedcandidates, blockedcandidates); never null.
  std::shared_ptr<const container::IPList> allowedCandidates;
  std::shared_ptr<const container::IPList> blockedCandidates;
  // Proxies whose forwarded-for headers are believed.
  std::shared_ptr<const container::IPList> trustedProxies;
  // Where the GeoIP database comes from: empty for none, "file://PATH" or a
  // download URL.
  std::string geoipUrl;
  // Federation: do not verify the certificates of remote signaling servers
  // ([federation] skipverify); limit of connecting to one ([federation]
  // timeout).
  bool skipFederationVerify = false;
  std::chrono::seconds federationTimeout{10};

  // Parse reads the settings; with a logger it reports them as the server
  // starts (warnings included).
  static Result<HubSettings> Parse(const config::Config& config, log::Logger* logger);
  // The trusted proxies alone (a reload replaces only them); an empty list
  // means the private and loopback networks.
  static Result<std::shared_ptr<const container::IPList>> ParseTrustedProxies(const config::Config& config);
  // The candidate lists (also re-read on reload); with a logger they are
  // reported.
  static Status ParseCandidates(const config::Config& config, HubSettings& settings, log::Logger* logger);
};

}  // namespace signaling::server
