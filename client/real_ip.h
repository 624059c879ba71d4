#pragma once

#include <string>
#include <string_view>

#include "container/ip_list.h"
#include "internal/http/router.h"

namespace signaling::client {

// GetRealUserIP returns the address of the user behind trusted reverse
// proxies. remoteAddress is the peer of the connection ("ip:port"); only
// when that peer is inside trusted are "X-Real-IP" and then
// "X-Forwarded-For" (walked from the right, skipping trusted hops) looked
// at. Without a usable header, or with trusted null or empty, the host part
// of remoteAddress is returned.
std::string GetRealUserIP(std::string_view remoteAddress, const http::Request& request,
                          const container::IPList* trusted);

inline std::string GetRealUserIP(const http::Exchange& exchange, const container::IPList* trusted) {
  return GetRealUserIP(exchange.remoteAddress, exchange.request, trusted);
}

// HostPart returns the host of "host:port" or "[v6]:port", or the whole
// value when it carries no port.
std::string_view HostPart(std::string_view address);

}  // namespace signaling::client
