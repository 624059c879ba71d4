#pragma once

// Sessions that cross servers of the cluster. A client that resumes on a
// server other than the one holding its session is proxied there: the
// receiving server keeps a RemoteSession for the client's connection, the
// holding server serves the stream through a ProxiedClientLink that stands
// in for the client's WebSocket.

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "grpc/client.h"
#include "grpc/server_hub.h"
#include "grpc/session_proxy.h"
#include "server/hub.h"

namespace signaling::server {

// RemoteSession is the receiving server's end: the local connection's
// messages go over the stream unchanged, what the holding server sends
// is written to the connection. Owned by the connection's HubClient (the
// link is cut in Close); the stream holds it weakly.
class RemoteSession : public grpc::ProxySessionReceiver, public std::enable_shared_from_this<RemoteSession> {
 public:
  // Create opens the stream to the holding server for sessionId on behalf
  // of client (whose loop receives what comes back).
  static Result<std::shared_ptr<RemoteSession>> Create(const Context& ctx, std::shared_ptr<HubClient> client,
                                                       std::shared_ptr<grpc::Client> server, std::string sessionId);

  const std::string& SessionId() const { return sessionId_; }
  const std::string& Target() const { return target_; }

  // Send sends one client message; an error when the stream is broken.
  boost::asio::awaitable<Status> Send(std::string message);
  // Forward passes a received client message on; a failure closes the
  // remote session (and with it the connection).
  boost::asio::awaitable<void> Forward(const pool::Buffer& message);
  // Close ends the stream and the connection once.
  void Close();

  // grpc::ProxySessionReceiver.
  std::string RemoteAddr() const override { return remoteAddr_; }
  std::string Country() const override { return country_; }
  std::string UserAgent() const override { return userAgent_; }
  Status OnProxyMessage(const ::grpc::ServerSessionMessage& message) override;
  void OnProxyClose(const std::optional<Error>& error) override;

 private:
  RemoteSession(const Context& ctx, std::shared_ptr<HubClient> client, std::string target, std::string sessionId);

  const std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<HubClient> client_;
  const std::string target_;
  const std::string sessionId_;
  const std::string remoteAddr_;
  const std::string country_;
  const std::string userAgent_;
  std::atomic<std::shared_ptr<grpc::SessionProxy>> proxy_;
  std::atomic<bool> closed_{false};
};

// ProxiedClientLink is the holding server's stand-in for the WebSocket of
// a client of another server: messages for the client wait in a bounded
// queue (a full queue drops the message, with a log line) that the
// stream's send task drains.
class ProxiedClientLink : public ClientLink {
 public:
  static constexpr size_t kQueueSize = 16;

  ProxiedClientLink(boost::asio::any_io_executor executor, std::shared_ptr<log::Logger> logger,
                    std::string sessionId);

  bool Send(client::OutgoingMessagePtr message) override;
  bool IsConnected() const override { return !closed_.load(); }
  void Close() override;

  // Run sends the queued messages over the stream until the link closes
  // (after what was queued before) or a send fails (then the link closes
  // too).
  boost::asio::awaitable<void> Run(std::shared_ptr<grpc::ProxySessionStream> stream);

 private:
  const std::shared_ptr<log::Logger> logger_;
  const std::string sessionId_;
  std::atomic<bool> closed_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, client::OutgoingMessagePtr)> queue_;
};

}  // namespace signaling::server
