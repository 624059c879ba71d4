/*
 * Derives a proxy's WebSocket address from its configured base URL and signs the token presented
 * to it. Both functions are stateless and report failure through Result.
 */
#include "proxy/client.h"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace signaling::proxy {

Result<std::string> RemoteProxyUrl(std::string_view baseUrl) {
  // parse_uri requires a scheme, so a bare "host/path" already fails here.
  auto base = boost::urls::parse_uri(baseUrl);
  if (!base) return Error("invalid url " + std::string(baseUrl) + ": " + base.error().message());
  auto ref = boost::urls::parse_relative_ref("proxy");
  boost::urls::url resolved;
  if (auto r = boost::urls::resolve(*base, *ref, resolved); !r) {
    return Error("could not resolve url to proxy at " + std::string(baseUrl) + ": " + r.error().message());
  }
  if (resolved.scheme() == "http") {
    resolved.set_scheme("ws");
  } else if (resolved.scheme() == "https") {
    resolved.set_scheme("wss");
  } else if (resolved.scheme() != "ws" && resolved.scheme() != "wss") {
    return Error("unsupported scheme in url " + std::string(baseUrl));
  }
  if (resolved.host().empty()) return Error("no host in url " + std::string(baseUrl));
  return std::string(resolved.buffer());
}

Result<std::string> NewProxyToken(const std::string& tokenId, const jwt::Key& key, const std::string& subject,
                                  std::chrono::system_clock::time_point now) {
  boost::json::object claims;
  claims["iss"] = tokenId;
  claims["iat"] = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Without a subject the claim is absent rather than an empty string.
  if (!subject.empty()) claims["sub"] = subject;
  return jwt::Sign("RS256", claims, key);
}

}  // namespace signaling::proxy
