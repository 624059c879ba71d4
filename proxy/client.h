#pragma once

// What every client of a proxy needs besides the records: the address of a
// proxy's WebSocket endpoint and the tokens it signs. Used by the
// signaling server's proxy connections and by a proxy that pulls a stream
// from another proxy.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/error.h"
#include "internal/jwt.h"

namespace signaling::proxy {

// RemoteProxyUrl turns the base URL of a proxy into the URL of its
// WebSocket endpoint: "proxy" resolved against it, "http" becoming "ws" and
// "https" "wss".
Result<std::string> RemoteProxyUrl(std::string_view baseUrl);

// NewProxyToken signs a token for a proxy: issuer = token id, issued now
// (whole seconds), the subject when not empty (RS256).
Result<std::string> NewProxyToken(const std::string& tokenId, const jwt::Key& key, const std::string& subject,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace signaling::proxy
