#pragma once

// The gRPC server of one signaling server: it answers the other servers of
// the cluster (RpcBackend, RpcInternal, RpcMcu, RpcSessions) from the hub.
//
// gRPC's threads only hand requests over: every call is served by a
// coroutine of the server's task group on the hub's executor (SetHub), or
// on the server's own executor for what needs no hub (GetServerId), and
// the call is finished from there.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_group.h"
#include "config/config.h"
#include "grpc/credentials.h"
#include "grpc/server_hub.h"
#include "internal/context.h"
#include "internal/event.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace signaling::grpc {

// NewServerId returns the id of this process in the cluster: the hex
// SHA-256 of a random string, the host name and the process id.
std::string NewServerId();

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Create reads section [grpc]: "listen" (environment variables expanded;
  // empty: no listener, nothing is served) and the server's TLS files.
  // The listener is bound here ("could not create GRPC listener %s: ...").
  // ctx is the owner's: its logger is the server's, and its end ends the
  // calls being served.
  static Result<std::shared_ptr<Server>> Create(boost::asio::any_io_executor executor, const Context& ctx,
                                                const config::Config& config, std::string version);
  ~Server();

  // SetHub installs the hub, called on executor. Calls that arrive before
  // are answered with Unavailable.
  void SetHub(std::shared_ptr<ServerHub> hub, boost::asio::any_io_executor executor);
  void SetServerId(std::string serverId);
  std::string ServerId() const;
  const std::string& Version() const { return version_; }
  // The bound port; 0 without a listener.
  int Port() const { return port_; }
  bool Secure() const { return credentials_ && credentials_->Secure(); }

  // Run serves until the server is closed (at once without a listener).
  boost::asio::awaitable<void> Run();
  // Close stops accepting calls and waits (at most 10 s) for the running
  // ones, then cancels what is left and stops watching the TLS files.
  boost::asio::awaitable<void> Close();
  // CloseUnclean cancels the running calls at once.
  boost::asio::awaitable<void> CloseUnclean();

  // For the services (server.cpp).
  class Impl;

 private:
  struct HubRef {
    std::shared_ptr<ServerHub> hub;
    boost::asio::any_io_executor executor;
  };

  Server(boost::asio::any_io_executor executor, const Context& ctx, std::string version);
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

  const boost::asio::any_io_executor executor_;
  const Context ctx_;
  const std::shared_ptr<log::Logger> logger_;
  const std::string version_;
  std::shared_ptr<async::TaskGroup> tasks_;
  std::shared_ptr<ServerCredentials> credentials_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
  std::atomic<std::shared_ptr<const HubRef>> hub_;
  std::atomic<std::shared_ptr<const std::string>> serverId_;
  std::shared_ptr<OneShotEvent> closed_ = std::make_shared<OneShotEvent>();
  std::atomic<bool> closing_{false};
};

}  // namespace signaling::grpc
