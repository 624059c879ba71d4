#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/error.h"
#include "internal/http/router.h"
#include "internal/http/stream.h"
#include "internal/ws/handshake.h"

namespace signaling::client {


struct UpgradeOptions {
  // Subprotocols the server speaks, in order of preference; the first one
  // that the client also asks for is selected.
  std::vector<std::string> subprotocols;
  // Extra headers of the "101 Switching Protocols" response.
  std::vector<std::pair<std::string, std::string>> headers;
};

// UpgradedWebSocket is a connection after a successful handshake: the
// stream (any transport of the HTTP server: TCP or Unix-domain socket, with
// or without TLS) now carries WebSocket frames.
struct UpgradedWebSocket {
  http::AnyStream stream;
  std::string subprotocol;  // empty when none was agreed on
  // The "101 Switching Protocols" response, not written yet: the
  // connection writes it together with its first frames.
  std::string response;
};

// Error kind of AcceptWebSocket when the request is no WebSocket upgrade.
inline constexpr std::string_view kErrNotUpgrade = "client.not_upgrade";

// AcceptWebSocket upgrades the exchange's connection to a WebSocket. A
// request that is no upgrade gets "400 Bad Request" through the exchange,
// which keeps its connection. Otherwise the stream is taken over (bytes the
// client sent after the request are kept) and the handshake response is
// prepared (see UpgradedWebSocket::response). A request with a bad key or
// version gets 400 (426 for an unknown version) through the exchange.
boost::asio::awaitable<Result<UpgradedWebSocket>> AcceptWebSocket(http::Exchange& exchange,
                                                                  const UpgradeOptions& options);

// SelectSubprotocol picks the first of offered that appears in the
// request's "Sec-WebSocket-Protocol" values, or an empty string.
std::string SelectSubprotocol(const http::Request& request, const std::vector<std::string>& offered);

// AcceptKey is the "Sec-WebSocket-Accept" value answering a client's
// "Sec-WebSocket-Key".
using ws::AcceptKey;

}  // namespace signaling::client
