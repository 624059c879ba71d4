#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/error.h"
#include "internal/http/router.h"
#include "internal/http/stream.h"

namespace signaling::client {

// WebSocket is a server-side WebSocket over any transport of the HTTP
// server (TCP, Unix-domain socket, with or without TLS).
using WebSocket = boost::beast::websocket::stream<http::AnyStream>;

struct UpgradeOptions {
  // Subprotocols the server speaks, in order of preference; the first one
  // that the client also asks for is selected.
  std::vector<std::string> subprotocols;
  // Extra headers of the "101 Switching Protocols" response.
  std::vector<std::pair<std::string, std::string>> headers;
  // Time for writing the handshake response.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

struct UpgradedWebSocket {
  WebSocket ws;
  std::string subprotocol;  // empty when none was agreed on
};

// Error kind of AcceptWebSocket when the request is no WebSocket upgrade.
inline constexpr std::string_view kErrNotUpgrade = "client.not_upgrade";

// AcceptWebSocket upgrades the exchange's connection to a WebSocket. A
// request that is no upgrade gets "400 Bad Request" through the exchange,
// which keeps its connection. Otherwise the stream is taken over (bytes the
// client sent after the request are kept) and the handshake response is
// written; a failing handshake answers the client itself and closes.
boost::asio::awaitable<Result<UpgradedWebSocket>> AcceptWebSocket(http::Exchange& exchange,
                                                                  const UpgradeOptions& options);

// SelectSubprotocol picks the first of offered that appears in the
// request's "Sec-WebSocket-Protocol" values, or an empty string.
std::string SelectSubprotocol(const http::Request& request, const std::vector<std::string>& offered);

}  // namespace signaling::client
