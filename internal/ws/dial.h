#pragma once

// Dialing a WebSocket: the client role of the connection core.
//
//   ws::DialOptions options;
//   options.url = "wss://janus.example.com/ws";
//   options.subprotocols = {"janus-protocol"};
//   auto socket = co_await ws::Dial(ctx, options);
//   if (!socket.ok()) ...                       // the error says which step failed
//   (*socket)->Send(R"({"janus":"ping"})");     // any thread
//   auto in = co_await (*socket)->Read();       // on the dialing loop
//   (*socket)->Close(1000, "bye");
//
// The connection belongs to the executor of the coroutine that dialed (a
// loop, or a strand where the io_context runs on several threads): Read is
// awaited there, and its reading, writing, pings and deadlines run there.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/closer.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/ws/connection.h"

namespace signaling::ws {

// Error kinds of Dial and Read.
inline constexpr std::string_view kErrDialTimeout = "ws.dial_timeout";
inline constexpr std::string_view kErrHandshake = "ws.handshake";
inline constexpr std::string_view kErrClosed = "ws.closed";

struct DialOptions {
  // "ws://host[:port]/path" or "wss://...".
  std::string url;
  // A fixed address to connect to instead of resolving the URL's host; the
  // host still names the server for TLS (SNI, certificate) and "Host".
  std::string ip;
  // One limit for resolving, connecting, TLS and the upgrade together.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // TLS: the server's certificate must chain to a trusted CA and name the
  // URL's host, unless verification is turned off.
  bool verifyTls = true;
  std::string caFile;  // PEM; empty: the system's CA store
  // Subprotocols to ask for, in order of preference; the one the server
  // chose is WebSocket::Subprotocol().
  std::vector<std::string> subprotocols;
  // Extra request headers.
  std::vector<std::pair<std::string, std::string>> headers;
  size_t maxMessageSize = 1 << 20;
  std::chrono::nanoseconds pingPeriod = std::chrono::seconds(54);
  std::chrono::nanoseconds pongWait = std::chrono::seconds(60);
  std::chrono::nanoseconds writeWait = std::chrono::seconds(10);
  // Received messages not read yet before reading from the socket pauses.
  size_t maxQueuedIncoming = 64;
  size_t maxQueuedOutgoing = 1024;
  size_t maxQueuedOutgoingBytes = 4 << 20;
  // Called on the connection's loop with each round trip measured by a
  // pong that answers one of our pings.
  std::function<void(std::chrono::nanoseconds)> onRtt;
};

class WebSocket;

// Dial connects, upgrades and starts the connection. Errors name the step
// that failed; a time-out has kind kErrDialTimeout, a refused upgrade
// kErrHandshake. Cancelling ctx ends a dial in progress.
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> Dial(const Context& ctx, DialOptions options);

// WebSocket is a dialed connection (client role).
class WebSocket final : public std::enable_shared_from_this<WebSocket> {
 public:
  struct Incoming {
    std::string data;
    bool binary = false;
  };

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Send queues a text message (any thread); false once the connection is
  // closing or when its outgoing queue is full (it then closes).
  bool Send(std::string text);
  bool Send(MessagePtr message);
  // Close (any thread) writes what is queued, then a close frame with the
  // code and reason, and ends the connection after the server's answer.
  void Close(uint16_t code = kCloseNormal, std::string reason = {});
  bool IsOpen() const { return core_.IsOpen(); }

  // Read (on the connection's loop, one reader at a time) returns the next
  // received message; once the connection has ended and everything received
  // was read, an error: kErrClosed after a closing handshake, else what
  // broke the connection.
  boost::asio::awaitable<Result<Incoming>> Read();

  const std::string& Url() const { return url_; }
  // The subprotocol the server chose; empty when none.
  const std::string& Subprotocol() const { return subprotocol_; }
  // A header of the server's upgrade response (the first of that name,
  // compared without case); empty when absent.
  std::string ResponseHeader(std::string_view name) const;
  // The close frame of the server: its code (1005 for a close without
  // code; 0 while none arrived) and reason. On the connection's loop.
  uint16_t PeerCloseCode() const { return peerCloseCode_; }
  const std::string& PeerCloseReason() const { return peerCloseReason_; }
  // The round-trip time measured by the last pong answering our ping. On
  // the connection's loop.
  std::optional<std::chrono::nanoseconds> LastRtt() const { return lastRtt_; }
  // Raised once the connection has ended.
  const Closer& Closed() const { return closer_; }
  const boost::asio::any_io_executor& Strand() const { return core_.Strand(); }
  Connection<WebSocket>::QueueSize Queued() const { return core_.Queued(); }

 private:
  struct PassKey {
    explicit PassKey() = default;
  };
  friend class Connection<WebSocket>;
  friend boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> Dial(const Context& ctx, DialOptions options);

 public:
  // For Dial only (PassKey is private).
  WebSocket(PassKey, const DialOptions& options);

 private:
  Connection<WebSocket>& core() { return core_; }
  void wake();
  void fail(Error error);
  // What the connection core reports (see ws::Connection).
  bool wsText(std::string&& message);
  bool wsBinary(std::string&& message);
  void wsPing(std::string_view) {}
  void wsPong(std::string_view payload);
  void wsPeerClosed(uint16_t code, std::string_view reason);
  void wsReadError(std::string_view what);
  void wsWriteFailed(const Message& head, std::string_view reason);
  void wsQueueFull(size_t frames, size_t bytes);
  void wsWritten(const Message&) {}
  bool wsBusy() const { return false; }
  void wsFinished(std::vector<MessagePtr> unsent);

  const size_t maxQueuedIncoming_;
  Connection<WebSocket> core_;
  std::string url_;
  std::string subprotocol_;
  std::vector<std::pair<std::string, std::string>> responseHeaders_;
  // Loop-only.
  std::deque<Incoming> in_;
  std::optional<boost::asio::steady_timer> signal_;  // wakes a waiting Read
  bool reading_ = false;
  bool finished_ = false;
  std::optional<Error> error_;
  uint16_t peerCloseCode_ = 0;
  std::string peerCloseReason_;
  std::optional<std::chrono::nanoseconds> lastRtt_;
  const std::function<void(std::chrono::nanoseconds)> onRtt_;
  Closer closer_;
};

}  // namespace signaling::ws
