/*
 * Performs the server side of a WebSocket opening handshake up to, but not including, the write of
 * the response. AcceptWebSocket checks the upgrade headers, the version and the key in that order
 * and answers a failed check through the exchange. Only after they pass does it choose a
 * subprotocol, build the 101 response text and take the stream away from the exchange. The caller
 * receives all three in one UpgradedWebSocket.
 */
#include "client/upgrade.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <span>

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "internal/ws/handshake.h"

namespace signaling::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string SelectSubprotocol(const http::Request& request, const std::vector<std::string>& offered) {
  std::vector<std::string_view> requested;
  auto range = request.equal_range(beast::http::field::sec_websocket_protocol);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      auto token = TrimBlanks(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!token.empty()) requested.push_back(token);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // The outer loop runs over the server's list, so its order decides: with offered {"b", "a"} and
  // a request for "a, b" the result is "b". The comparison is case-sensitive.
  for (const auto& protocol : offered) {
    for (auto r : requested) {
      if (r == protocol) return protocol;
    }
  }
  return {};
}

namespace {

// ValidKey: the client's key is 16 bytes in base64.
bool ValidKey(std::string_view key) {
  // 16 bytes are 128 bits: 22 base64 characters of 6 bits hold them, and "==" pads the text to 24.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

// Both parameters are references used by a coroutine, so the caller must keep them alive until it
// has finished.
asio::awaitable<Result<UpgradedWebSocket>> AcceptWebSocket(http::Exchange& exchange, const UpgradeOptions& options) {
  const auto& request = exchange.request;
  if (!websocket::is_upgrade(request)) {
    exchange.Reply(http::HttpStatus::bad_request, "Bad Request\n");
    co_return Error("websocket: the client is not using the websocket protocol", kErrNotUpgrade);
  }
  const std::string_view key = TrimBlanks(std::string_view(request[beast::http::field::sec_websocket_key]));
  const std::string_view version = TrimBlanks(std::string_view(request[beast::http::field::sec_websocket_version]));
  // A missing header reads as empty and gets 400; another version, such as "8", gets 426.
  if (version != "13") {
    // Tell the client which version is spoken.
    exchange.Reply(version.empty() ? http::HttpStatus::bad_request : http::HttpStatus::upgrade_required,
                   "Unsupported WebSocket version\n");
    exchange.response.set(beast::http::field::sec_websocket_version, "13");
    co_return Error("websocket: handshake failed: unsupported version \"" + std::string(version.substr(0, 16)) + "\"");
  }
  if (!ValidKey(key)) {
    exchange.Reply(http::HttpStatus::bad_request, "Invalid Sec-WebSocket-Key\n");
    co_return Error("websocket: handshake failed: invalid Sec-WebSocket-Key");
  }
  std::string subprotocol = SelectSubprotocol(request, options.subprotocols);

  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  response += ws::AcceptKey(key);
  response += "\r\n";
  for (const auto& [name, value] : options.headers) {
    response += name;
    response += ": ";
    response += value;
    response += "\r\n";
  }
  if (!subprotocol.empty()) response += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
  response += "\r\n";

  auto& buffered = exchange.Buffer();
  // The buffer may hold bytes read past the end of the request. They are copied before consume()
  // discards them and handed to WithReadAhead, so that frames the client sent early are not lost.
  std::string ahead(static_cast<const char*>(buffered.data().data()), buffered.size());
  buffered.consume(buffered.size());
  http::AnyStream stream = ws::WithReadAhead(exchange.TakeStream(), std::move(ahead));
  co_return UpgradedWebSocket{std::move(stream), std::move(subprotocol), std::move(response)};
}

}  // namespace signaling::client
